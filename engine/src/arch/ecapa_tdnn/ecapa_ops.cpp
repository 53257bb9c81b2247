// The architecture record of "ecapa_tdnn": a load hook and the
// language-identification table; every other hook is empty.
#include "arch/ecapa_tdnn/ecapa_session.h"
#include "runtime/role_ops.h"

namespace auralis {

namespace ecapa_tdnn {

const auralis_langid_ops langid_ops{
    .labels = ecapa_tdnn_labels,
    .create_session = ecapa_tdnn_create_session,
    .identify = ecapa_tdnn_identify,
};

}  // namespace ecapa_tdnn

const arch_ops ecapa_tdnn_ops{
    .name = "ecapa_tdnn",
    .load_model = ecapa_tdnn::ecapa_tdnn_load,
    .langid_ops = &ecapa_tdnn::langid_ops,
};

}  // namespace auralis
