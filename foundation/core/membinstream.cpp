/*
 * Hands the byte order to the base and step to the buffer.
 */
#include "foundation/core/membinstream.h"

membinstream::membinstream(int32_t byteOrder, unsigned long step)
    : basic_binstream(byteOrder), mBuffer(0, step) {}
