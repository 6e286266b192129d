#include "at_limits.h"

#include "clock.h"
#include "handlers.h"
#include "report.h"
#include "signals.h"

#include <unistd.h>

namespace {

long long last_at_total_limit = -1;
long long last_source_report = -1;

}  // namespace

bool wait_at_total_limit(struct pollfd *also, unsigned count)
{
    long long reported = last_at_total_limit;
    if (once_in(&reported, 1000, monotonic_ms()))
        report("%u handlers running; new connections wait", total_limit());
    // A stop that came while the line was written is acted on at the top
    // of the loop, not once a handler ends, which may be long after.
    int ready = -1;
    if (stop_requested() == 0)
        ready = count == 0 ? (wait_for_handler_end(), -1) : wait_for_connection_or_handler_end(also, count, 0);
    collect_ended_handlers();
    last_at_total_limit = monotonic_ms();
    return ready >= 0;
}

void refuse_for_source(int conn, const source_key &source)
{
    close(conn);
    if (!once_in(&last_source_report, 1000, monotonic_ms()))
        return;
    char text[source_text_size];
    format_source(source, text);
    report("%s has %u handlers running; its new connections are closed", text, source_limit());
}
