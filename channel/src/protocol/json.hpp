// The channel's JSON layer: a reader to a flat ordered tree (member order, repeated members and
// number text kept, byte offsets for positions), a one-pass writer (compact, or the two-space
// pretty form of the files the connector owns), an owned generic value, and the decode helpers
// that give every message the same error texts.
#pragma once

#include "protocol/json/decode.hpp"
#include "protocol/json/diagnostic.hpp"
#include "protocol/json/document.hpp"
#include "protocol/json/value.hpp"
#include "protocol/json/writer.hpp"
