#include "platform/stackwalk.h"

#include "platform/procmaps.h"

#define UNW_LOCAL_ONLY
#include <libunwind.h>

namespace platform {

std::size_t walkSignalStack(void *context, StackFrameInfo *frames, std::size_t capacity)
{
    if (!context || capacity == 0)
        return 0;
    unw_cursor_t cursor;
    if (unw_init_local2(&cursor, static_cast<unw_context_t *>(context), UNW_INIT_SIGNAL_FRAME) != 0)
        return 0;
    std::size_t count = 0;
    do {
        unw_word_t pc = 0;
        if (unw_get_reg(&cursor, UNW_REG_IP, &pc) != 0 || pc == 0)
            break;
        StackFrameInfo &frame = frames[count];
        frame.pc = pc;
        frame.module[0] = '\0';
        frame.symbol[0] = '\0';
        ++count;
    } while (count < capacity && unw_step(&cursor) > 0);

    // One pass over the mappings names the module of every frame. A caller's pc is a return address, which
    // may lie just past the end of its function's mapping: look up the byte before it.
    ProcLineReader maps("/proc/self/maps");
    const char *line;
    std::size_t length;
    MapsLine mapping;
    while (maps.next(&line, &length)) {
        if (!parseMapsLine(line, length, &mapping) || mapping.nameLength == 0)
            continue;
        for (std::size_t i = 0; i < count; ++i) {
            const std::uintptr_t address = i == 0 ? frames[i].pc : frames[i].pc - 1;
            if (address >= mapping.start && address < mapping.end)
                moduleNameOfMapping(mapping.name, mapping.nameLength, frames[i].module, sizeof(frames[i].module));
        }
    }
    return count;
}

} // namespace platform
