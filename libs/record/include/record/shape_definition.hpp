#pragma once
// RECORD_SHAPE(Type, fields...) defines Type::record_shape() as the record of the fields listed,
// named after the type, for the files that define many shapes a line each. A field names the
// type's members through R (`field("id", &R::id)`).
#include "record/record.hpp"

#define RECORD_SHAPE(Type, ...)                                               \
  const record::Shape& Type::record_shape() {                                 \
    using R [[maybe_unused]] = Type;                                          \
    static const auto shape = record::Shape::record<R>(#Type, {__VA_ARGS__}); \
    return shape;                                                             \
  }
