#pragma once

// All the codecs at once: bytes and their text encodings, cryptography, times and JSON. New code
// includes the header it needs.

#include "base/bytes.h"
#include "base/crypto.h"
#include "base/date_time.h"
#include "base/encoding.h"
#include "base/json.h"
