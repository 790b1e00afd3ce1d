#pragma once
// What a header that declares records needs: the names, not the codec. Include
// record/record.hpp only in the .cpp that defines record_shape() / record_enum().
namespace record {
class Shape;
struct EnumShape;
struct Error;
struct Uuid;
struct DateTime;
struct SettingValue;
}  // namespace record
