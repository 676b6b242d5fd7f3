// The KOVRANT library: decompression and compression of H-transform coded 16-bit images.
#pragma once

#include "kovrant/compress.hpp"
#include "kovrant/decompress.hpp"
#include "kovrant/error.hpp"
#include "kovrant/image.hpp"
