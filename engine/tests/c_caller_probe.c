/* Compiled as C11: the facts below are what a C caller's compiler sees. */
#include "c_caller_probe.h"

#include "auralis.h"

#define ENUM_FACT(type) \
    { #type, sizeof(type), (type)-1 < 0, minus_one_##type() == -1 }

/* The volatile variable forces a real store and reload through the enumeration's own type. If that
   type were unsigned 32-bit, -1 would come back as 4294967295 and the comparison in ENUM_FACT
   would fail. */
#define MINUS_ONE(type)                       \
    static long long minus_one_##type(void) { \
        volatile type value = (type)-1;       \
        return (long long)value;              \
    }

MINUS_ONE(auralis_status)
MINUS_ONE(auralis_backend_request)
MINUS_ONE(auralis_kv_type)
MINUS_ONE(auralis_task)
MINUS_ONE(auralis_timestamps)
MINUS_ONE(auralis_toggle)

size_t c_caller_enum_facts(const c_enum_fact** facts) {
    /* Static, so the pointer outlives the call. C allows no function calls in a static
       initializer, hence the copy from filled. */
    static c_enum_fact table[6];
    const c_enum_fact filled[6] = {
        ENUM_FACT(auralis_status), ENUM_FACT(auralis_backend_request), ENUM_FACT(auralis_kv_type),
        ENUM_FACT(auralis_task),   ENUM_FACT(auralis_timestamps),      ENUM_FACT(auralis_toggle),
    };
    for (size_t i = 0; i < 6; ++i) table[i] = filled[i];
    *facts = table;
    return 6;
}

const char* c_caller_text_of_minus_one(void) { return auralis_status_string((auralis_status)-1); }
