// The pending enrollment kept in the system keyring, and what the interface sees of it.
#include "registry.h"
#include "torvi/enrollment/pending_enrollment.h"

namespace pending_enrollment_family {
namespace {

const torvi::records::Register<torvi::enrollment::PendingEnrollment> pending("PendingEnrollment");
const torvi::records::Register<torvi::enrollment::PendingEnrollmentView> view(
    "PendingEnrollmentView");

}  // namespace
}  // namespace pending_enrollment_family
