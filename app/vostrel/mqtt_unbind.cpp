// Unbinding: announced by the cloud ("unbind" from the cloud) or started on the screen.
#include "vostrel/check_bind.h"

namespace vostrel {

void Binding::onGetUnBind(int64_t code, const std::string& /*uid*/, const std::string& /*user*/,
                          const std::string& /*sn*/) {
    if (code != 200) return;
    Bound was;
    {
        std::lock_guard l(mMu);
        was = {mBoundUid, mBoundUserName};
        mBoundUid.clear();
        mBoundUserName.clear();
    }
    // The screen is told who was bound here, not who the message names.
    SendUnBindInfoToUi(BindData{was.uid, was.userName});
}

void Binding::SendUnBind() {
    store("", "");
    // Sent after the binding is cleared, so its envelope carries an empty "uid".
    mMqtt.sendRecord("unbind", UnBindRequest{mIdentity.supplierCode}, 0);
}

} // namespace vostrel
