// Readers of the Wi-Fi-setup channel: its datagrams (taken as the plain text, encrypted here under
// the channel key so that the checks after decryption are reached, or as they arrive) and the IOCtrl
// stream of its TCP connection. The first input byte chooses the reader and the read size.
#include "SabloAPIs.h"
#include "wifi_setup.h"
#include "yotra_crypto.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {
unsigned char key[YOTRA_AES_KEY_LEN];
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char text[] = "fuzz-channel-key";
    Sablo_WiFi_Setup_Set_Channel_Key(text);
    YOTRA3rdSHA256(reinterpret_cast<const unsigned char*>(text), sizeof text - 1, key);
    SabloWifiSetDevicePort(0);
    Sablo_WiFi_Setup_Start_On_LAN(0, 1);
    // Requests may name this device; answers go to the discard port on loopback.
    const std::string udid(SABLO_PUBLIC_UDID_LEN, 'W');
    static std::thread listen([udid] { Sablo_Device_Listen_On_LAN(udid.c_str(), "fuzz-pass", "fuzz", 65535); });
    std::atexit([] {
        Sablo_WiFi_Setup_Stop_On_LAN();  // ends the listen
        listen.join();
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    ++data;
    --size;
    switch (mode % 3) {
    case 0: {
        if (size > 2048) return 0;
        std::vector<unsigned char> out(YOTRA_AES_OUT_LEN(size));
        int n = YOTRA3rdAESEncrypt(YOTRA_AES_MODE_CBC, data, static_cast<int>(size), key, nullptr, out.data(),
                                   static_cast<int>(out.size()));
        if (n > 0) SabloWifiHandleDatagram("127.0.0.1", htons(9), out.data(), static_cast<size_t>(n));
        break;
    }
    case 1:
        SabloWifiHandleDatagram("127.0.0.1", htons(9), data, size);
        break;
    default: {
        const size_t chunk = 1 + (mode >> 2) * 29;
        for (size_t at = 0; at < size; at += chunk)
            if (SabloWifiIoctrlReceive(data + at, std::min(chunk, size - at)) != 0) break;
        unsigned type = 0;
        static unsigned char buf[SABLO_WIFI_IOCTRL_BUFFER];
        while (Sablo_Recv_IOCtrl_From_LAN(&type, buf, sizeof buf, 0) > 0) {
        }
        break;
    }
    }
    return 0;
}
