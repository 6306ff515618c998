/*
 * Implements the binding record and the binding check. SendCheckBind posts the broker password and
 * device serial to the cloud's "checkBind" endpoint and decodes the answer as a list of users.
 * checkBindUntilDone repeats it until it succeeds and stores the first user under the mutex, where
 * bound and boundUid read it. The Send...ToUi methods wrap a record in a screen message of a fixed
 * kind and pass it to the UI sender.
 */
#include "vostrel/check_bind.h"

#include "common/log.h"
#include "common/text.h"

#include <algorithm>

namespace vostrel {

Binding::Bound Binding::bound() const {
    std::lock_guard l(mMu);
    // Both fields are copied under one lock, so a caller never gets the id of one binding with the
    // name of another.
    return {mBoundUid, mBoundUserName};
}

std::string Binding::boundUid() const {
    std::lock_guard l(mMu);
    return mBoundUid;
}

void Binding::store(const std::string& uid, const std::string& user) {
    std::lock_guard l(mMu);
    mBoundUid = uid;
    mBoundUserName = user;
}

common::Result<CheckBindResponse> Binding::SendCheckBind(const std::string& password) const {
    CheckBindRequest body{password, mIdentity.deviceSn};
    auto data = mCloud.post("checkBind", common::json::encode(body),
                            [](long status, const std::string& responseBody) {
                                common::printf("Status Code: {}", status);
                                common::printf("Response Body: {}", common::loggable(responseBody));
                            });
    if (!data) return data.error();
    return decodeCloudData<CheckBindResponse>(*data);
}

bool Binding::checkBindUntilDone(const std::string& password, std::stop_token stop) {
    // The failure count sets the pause: after failures 1, 2 and 3 it sleeps 1, 4 and 9 s, then 15
    // s from the fourth on.
    for (int64_t failures = 0; !stop.stop_requested();) {
        auto users = SendCheckBind(password);
        if (users) {
            if (!users->empty()) {
                const auto& first = users->front();
                // An over-long id or name is not stored, yet the check still counts as done. An
                // empty list also returns true and keeps the earlier binding.
                if (common::withinLimit("bound user id", first.BindUserId, common::kMaxNameBytes) &&
                    common::withinLimit("bound user name", first.BindUserName, common::kMaxNameBytes)) {
                    store(first.BindUserId, first.BindUserName);
                    common::logf("[check bind] get user id : {}", common::loggable(first.BindUserId));
                }
            }
            return true;
        }
        common::logf("check bind error: {}", common::loggable(users.error().message()));
        ++failures;
        if (!mClock.sleepFor(std::chrono::seconds(std::min<int64_t>(failures * failures, 15)), stop))
            return false;
    }
    return false;
}

void Binding::SendBindInfoToUi(const BindData& data) const { mUi(makeUiMessage("bind", data)); }

void Binding::SendBindAlreadyInfoToUi(const BindData& data) const {
    mUi(makeUiMessage("bind_already", data));
}

void Binding::SendBindFailedInfoToUi(int64_t code) const {
    mUi(makeUiMessage("bind_failed", BindErrorData{code}));
}

void Binding::SendUnBindInfoToUi(const BindData& data) const { mUi(makeUiMessage("unbind", data)); }

} // namespace vostrel
