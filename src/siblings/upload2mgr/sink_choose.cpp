/* Which sink the settings ask for (see sink.h). */
#include <stdio.h>

#include "host/obxbase.h"
#include "sink.h"

const upload_sink_ops *upload_choose_sink(ini_file *ini, char *err, size_t err_size)
{
    if (upload_setting(ini, "kafka", "brokers", nullptr)) {
#ifdef KVO_HAVE_KAFKA
        return &upload_sink_kafka;
#else
        snprintf(err, err_size, "[kafka] brokers is set but this build has no Kafka sink");
        return nullptr;
#endif
    }
    if (upload_setting(ini, "server", "url", nullptr)) {
        char warn[UPLOAD_ERR_TEXT];
        if (upload_check_url(ini, "server", "url", err, err_size, warn, sizeof warn) != 0)
            return nullptr;
        if (warn[0])
            OBX_LOG(OBX_LOG_WARN, "%s", warn);
#ifdef KVO_HAVE_HTTPS
        return &upload_sink_https;
#else
        snprintf(err, err_size, "[server] url is set but this build has no HTTPS sink");
        return nullptr;
#endif
    }
    return &upload_sink_file;
}
