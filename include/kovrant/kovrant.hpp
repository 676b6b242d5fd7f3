// The KOVRANT library for C++17 and later: decompression and compression of H-transform
// coded 16-bit images. kovrant/kovrant.h is the C API beneath kovrant::Decoder
// and kovrant::Encoder.
#pragma once

#include "kovrant/compress.hpp"
#include "kovrant/decoder.hpp"
#include "kovrant/decompress.hpp"
#include "kovrant/encoder.hpp"
#include "kovrant/error.hpp"
#include "kovrant/image.hpp"
#include "kovrant/kovrant.h"
#include "kovrant/view.hpp"
