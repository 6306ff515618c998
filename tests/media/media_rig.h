// What the media tests stand on: the sandbox's fake cloud over HTTPS (with its own test CA), the
// object-store fake and the camera fake on loopback, a fake clock and the device's identity.
#pragma once

#include "fake_camera.h"
#include "fake_cloud.h"
#include "fake_storage.h"
#include "pki.h"

#include "common/clock.h"
#include "vostrel/cloud_http.h"
#include "vostrel/media_cloud.h"

#include <memory>
#include <mutex>
#include <string>

namespace mediatest {

inline const std::string kSn = "00000242ac110002";

struct MediaRig {
    testsupport::TempDir dir;
    testsupport::TestCa ca{dir.path()};
    std::unique_ptr<sandbox::FakeCloud> cloud;
    sandbox::FakeStorage storage;
    sandbox::FakeCamera camera{320, 240};
    vostrel::Identity identity;
    std::unique_ptr<vostrel::CloudApi> api;
    common::FakeClock clock;
    std::mutex passwordLock;
    std::string password = "device-password";

    MediaRig() {
        auto leaf = ca.issue("cloud", "127.0.0.1", "Fake Cloud");
        cloud = std::make_unique<sandbox::FakeCloud>(leaf.certFile, leaf.keyFile);
        std::string base = cloud->start();
        storage.start();
        camera.start();
        cloud->setStorageBase("http://127.0.0.1:" + std::to_string(portOf(storage.url())));
        identity.deviceSn = kSn;
        identity.cloudBaseUrl = base;
        vostrel::CloudOptions options;
        options.caFile = ca.certFile();
        api = std::make_unique<vostrel::CloudApi>(base, options);
    }

    static int portOf(const std::string& url) {
        auto colon = url.rfind(':');
        return std::stoi(url.substr(colon + 1));
    }

    vostrel::MediaCloud media() {
        vostrel::MediaCloud m;
        m.identity = &identity;
        m.cloud = api.get();
        m.credentials = [this](std::stop_token) -> std::optional<vostrel::Credentials> {
            std::lock_guard l(passwordLock);
            vostrel::Credentials c;
            c.Password = password;
            return c;
        };
        return m;
    }

    // A "server.webcams.list" answer naming the camera's snapshot path, as Moonraker sends it.
    static std::string webcamList() {
        return R"({"jsonrpc":"2.0","result":{"webcams":[{"name":"cam","location":"printer","service":"mjpegstreamer",)"
               R"("target_fps":15,"stream_url":"/webcam/?action=stream","snapshot_url":"/webcam/?action=snapshot",)"
               R"("flip_horizontal":false,"flip_vertical":false,"rotation":0,"source":"config"}]},"id":3})";
    }
};

} // namespace mediatest
