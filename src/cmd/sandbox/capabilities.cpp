// shedCapabilities: what the sandboxed command may never regain.
#include <sys/capability.h>

#include "cmd/sandbox/sandbox_cmd.h"
#include "sandbox/syserror.h"

namespace pixtrand::cmd::sandbox {

base::Status shedCapabilities() {
  // CAP_SETPCAP is needed to drop the others, so it goes last. The bounding
  // set belongs to a thread; the command is started by this thread and
  // inherits its set. No other thread of run starts programs.
  for (cap_value_t cap : {CAP_SYS_CHROOT, CAP_SYS_ADMIN, CAP_SETPCAP}) {
    if (cap_drop_bound(cap) != 0) {
      return base::Fail(base::Error::Wrap("failed to drop capabilities", pixtrand::sandbox::LastSysError()));
    }
  }
  return base::Ok();
}

}  // namespace pixtrand::cmd::sandbox
