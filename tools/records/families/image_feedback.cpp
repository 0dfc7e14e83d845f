// Image-feedback records: one image's metadata, the comment carrying its
// images, and who publishes it.
#include "registry.h"
#include "torvi_tasks/attachments/image_records.h"

namespace image_feedback_family {
namespace {

using namespace torvi_tasks::attachments;
using torvi::records::Register;

const Register<ImageMetadata> image_metadata("ImageMetadata");
const Register<ImageComment> image_comment("ImageComment");
const Register<ImageOrigin> image_origin("ImageOrigin");

}  // namespace
}  // namespace image_feedback_family
