/*
 * Picks the platform's architecture at compile time and describes SnapshotTelemetry's members for
 * its text form. A 32-bit x86 build therefore reports "x86" even on a 64-bit machine.
 */
#include "telemetry/records.hpp"

#include "record/record.hpp"

namespace telemetry {

Platform current_platform() {
#if defined(__x86_64__)
  constexpr const char* kArch = "x86_64";
#elif defined(__aarch64__)
  constexpr const char* kArch = "aarch64";
#elif defined(__i386__)
  constexpr const char* kArch = "x86";
#elif defined(__arm__)
  constexpr const char* kArch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  constexpr const char* kArch = "riscv64";
#else
  constexpr const char* kArch = "unknown";
#endif
  return Platform{"linux", kArch};
}

const record::Shape& SnapshotTelemetry::record_shape() {
  using R = SnapshotTelemetry;
  // Built once, on the first call, and shared by reference afterwards. The order of the fields is
  // the order of the written members.
  static const auto shape = record::Shape::record<R>(
      "SnapshotTelemetry", {
                               record::field("started_at", &R::started_at),
                               record::field("opt_in_level", &R::opt_in_level),
                               record::field("platform", &R::platform),
                               record::field("mesh_metadata", &R::mesh_metadata),
                           });
  return shape;
}

}  // namespace telemetry
