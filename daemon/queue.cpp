// TEMPORARY until the request queue lands: drops everything but info-requests.
#include "queue.h"

#include "addr.h"
#include "log.h"

int dispatch_request(request_record *request, int)
{
    if (request == nullptr)
        return 0;
    if (request->code != CODE_INFO_REQUEST)
        dlog_error("unknown request type %d from %s ignored\n", request->code, addr_to_hostname(request->client_addr));
    free_request(request);
    return 0;
}
int queue_request(request_record *request, int) { free_request(request); return 0; }
void reap_children(int) {}
