#include "app/interface/pages/page_hooks.h"

namespace quorvane {

PageHooks& pageHooks()
{
    static PageHooks hooks;
    return hooks;
}

}  // namespace quorvane
