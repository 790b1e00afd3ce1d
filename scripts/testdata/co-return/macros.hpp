// Macros of a header, used by the planted files beside it. Not compiled; read by
// scripts/co-return-check.py --self-test. Nothing here is a finding of its own.
#pragma once
#define RETURN_FROM_HEADER(x) co_return x
#define AWAIT_FROM_HEADER(x) co_await fetch(x)
