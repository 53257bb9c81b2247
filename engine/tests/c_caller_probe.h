/* What a C11 compiler makes of the engine's public enumerations: the probe is
 * compiled as C and read back by a C++ test. */
#ifndef C_CALLER_PROBE_H
#define C_CALLER_PROBE_H

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct c_enum_fact {
    const char* name;
    size_t size;          /* sizeof the type as C sees it */
    bool is_signed;       /* (type)-1 < 0 */
    bool holds_minus_one; /* a variable of the type keeps the value -1 */
} c_enum_fact;

/* The facts of every public enumeration, in header order; returns their
 * number. */
size_t c_caller_enum_facts(const c_enum_fact** facts);

/* The text the engine gives a C caller for status -1. */
const char* c_caller_text_of_minus_one(void);

#ifdef __cplusplus
}
#endif

#endif /* C_CALLER_PROBE_H */
