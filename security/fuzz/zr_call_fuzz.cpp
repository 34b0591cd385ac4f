// libFuzzer target: any text sent to zr_call must get one strict JSON reply, {"ok": object} or
// {"error": text}, without a crash, a leak or undefined behaviour.

#include "base/strict_json.h"
#include "security/library/zr_api.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // zr_call reads up to the first NUL, as the application passes it.
    const std::string request(reinterpret_cast<const char*>(data), size);
    char* reply = zr_call(request.c_str());
    if (!reply)
        std::abort();
    try {
        const quorvane::JsonValue decoded = quorvane::strictJsonDecode(QString::fromUtf8(reply));
        const bool ok = decoded.isObject() && decoded.toObject().size() == 1
                        && (decoded["ok"].isObject() || decoded["error"].isText());
        if (!ok)
            std::abort();
    } catch (...) {
        std::abort();
    }
    zr_free(reply);
    return 0;
}
