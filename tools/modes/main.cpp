// quenfold-modes: prints the engine table as Markdown (the text of docs/engines.md).
#include <iostream>

#include "experiments/engine_table.h"

int main() {
    std::cout << engine_table::engines_markdown();
    return 0;
}
