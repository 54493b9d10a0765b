// The whole text package in one include: quoting, UTF-8, string helpers and
// number parsing. See each header for its contract; all are thread-safe.
#pragma once

#include "internal/text/number.h"
#include "internal/text/printable.h"
#include "internal/text/quote.h"
#include "internal/text/strings.h"
#include "internal/text/utf8.h"
