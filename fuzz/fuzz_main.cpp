// One libFuzzer entry point per target; QUENFOLD_FUZZ_TARGET names the body in fuzz_targets.h.
#include <cstddef>
#include <cstdint>

#include "tools/fuzz_lib/fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz_targets::QUENFOLD_FUZZ_TARGET(data, size);
    return 0;
}
