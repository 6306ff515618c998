// The cloud's "bind" and "bindInfo" messages.
#include "vostrel/check_bind.h"

#include "common/log.h"
#include "common/text.h"

namespace vostrel {

void Binding::onGetBind(int64_t code, const std::string& /*msg*/, const std::string& uid,
                        const std::string& user, const std::string& /*sn*/) {
    if (!common::withinLimit("bound user id", uid, common::kMaxNameBytes) ||
        !common::withinLimit("bound user name", user, common::kMaxNameBytes))
        return;
    if (code == 200) {
        store(uid, user);
        auto now = bound();
        SendBindInfoToUi(BindData{now.uid, now.userName});
    } else if (code == 201) {
        // Bound already: show who, keep what is stored.
        SendBindAlreadyInfoToUi(BindData{uid, user});
    } else {
        common::logf("get bind info with code: {}", code);
        SendBindFailedInfoToUi(code);
    }
}

} // namespace vostrel
