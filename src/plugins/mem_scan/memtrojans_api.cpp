/* The MEMTROJANS entry's report function. The scanner itself is
 * src/plugins/libmem_trojans (mem_trojans.cpp); the detection event it sends
 * is built in libmem_trojans/mt_report.cpp, the generic process event of the
 * other entries in upload.cpp. */
#include "memtrojans_api.h"

int32_t memtrojans_upload(process_info *proc_info, api_info *api)
{
    MS_ASSERT(proc_info != NULL, "proc_info");
    MS_ASSERT(api != NULL, "api_info");
    return mt_upload_detection(proc_info, api->revalidation);
}
