// The enrollment request and the enrollment and invitation reply records.
#include "registry.h"
#include "torvi_client/enrollment.h"

namespace enrollment_family {
namespace {

using namespace torvi_client::enrollment;

const torvi::records::Register<EnrollmentRequest> request("EnrollmentRequest");
const torvi::records::Register<EnrollmentResult> result("EnrollmentResult");
const torvi::records::Register<InvitationPreview> preview("InvitationPreview");
const torvi::records::Register<InviteMetadata> metadata("InviteMetadata");
const torvi::records::Register<InviteRecord> record("InviteRecord");
const torvi::records::Register<InviteList> list("InviteList");

}  // namespace
}  // namespace enrollment_family
