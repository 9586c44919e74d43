/*
 * Turns a received datagram into a heap or batch record that the caller owns, prints attributes as
 * text, and wipes and recycles records when they are freed. parse_datagram runs the decoder with a
 * walk_logger listening, counts a dropped datagram as malformed, and moves a good one's fields and
 * attribute list into a zeroed record. That record comes from record_batch while a batch is open
 * and has a free place, otherwise from calloc. free_request takes it back and tells the two kinds
 * apart by address, so a record may outlive its batch.
 */
#include "packet.h"

#include "addr.h"
#include "clock.h"
#include "log.h"
#include "metrics.h"
#include "proto/request.h"
#include "settings.h"

#include "kr/text.h"

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {
constexpr int EXIT_OUT_OF_MEMORY = 255;
constexpr size_t PRINT_LINE_SIZE = 1024;
constexpr size_t DATE_TEXT_SIZE = 32;

// Appends formatted text to a line, never past its end.
class line_builder {
  public:
    void append(const char *format, ...) __attribute__((format(printf, 2, 3)))
    {
        if (length_ >= sizeof text_ - 1)
            return;
        va_list args;
        va_start(args, format);
        int n = vsnprintf(text_ + length_, sizeof text_ - length_, format, args);
        va_end(args);
        // vsnprintf returns the length it wanted, not what it wrote, so a cut text must not be
        // added in full. With 1000 characters held, 24 bytes are left: a text of 50 adds only 23,
        // which puts length_ at 1023, on the closing NUL, and later calls return at once.
        if (n > 0)
            length_ +=
                static_cast<size_t>(n) < sizeof text_ - length_ ? static_cast<size_t>(n) : sizeof text_ - length_ - 1;
    }
    const char *text() const { return text_; }

  private:
    char text_[PRINT_LINE_SIZE] = "";
    size_t length_ = 0;
};

// What the decoder meets on its walk, as the daemon has always logged it: in debug mode only.
class walk_logger : public decode_listener {
  public:
    explicit walk_logger(uint32_t client_addr) : client_addr_(client_addr) {}

    void header(const decoded_request &request) override
    {
        if (settings().debug_mode)
            dlog_debug("filterrecv: Request from host %lx code=%d, id=%d, length=%d\n",
                       static_cast<unsigned long>(client_addr_), request.code, request.id,
                       static_cast<int>(request.length));
    }

    // No debug check is needed here, as debug_attribute makes its own.
    void accepted(const attribute_item &item) override { debug_attribute(&item); }

    void skipped(const skipped_attribute &skip) override
    {
        if (!settings().debug_mode)
            return;
        switch (skip.reason) {
        case skip_reason::unknown_attribute:
            dlog_debug("received unknown attribute %d\n", skip.number);
            break;
        case skip_reason::value_too_long:
            dlog_debug("attribute %d too long, length of %d >= %d\n", skip.number, static_cast<int>(skip.value_length),
                       static_cast<int>(ATTR_TEXT_SIZE));
            break;
        case skip_reason::unknown_value_type:
            dlog_debug("    %s (Unknown Type %d)\n", skip.def->name, skip.def->value_type);
            break;
        }
    }

  private:
    uint32_t client_addr_;
};
} // namespace

namespace {
// The receive batch's records: each one zeroed while it is free, as free_request leaves it.
struct kept_records {
    bool open = false;
    uint64_t received_ns = 0;
    unsigned free_count = RECORD_BATCH;
    request_record records[RECORD_BATCH] = {};
    request_record *free_records[RECORD_BATCH];

    kept_records()
    {
        // Filled backwards because take_record pops from the end: records[0] sits in the last slot
        // and is handed out first.
        for (unsigned i = 0; i < RECORD_BATCH; ++i)
            free_records[i] = &records[RECORD_BATCH - 1 - i];
    }
};
kept_records record_batch;

// A zeroed record: a free one of the batch while the batch is open, else from calloc.
request_record *take_record()
{
    // The record freed last is reused first. It is not zeroed here, so whatever enters the free
    // list must already be zeroed.
    if (record_batch.open && record_batch.free_count > 0)
        return record_batch.free_records[--record_batch.free_count];
    return static_cast<request_record *>(calloc(1, sizeof(request_record)));
}

// Whether the (zeroed) record is one of the batch's; if so it is free again.
bool keep_record(request_record *request)
{
    // Compared as integers, since ordering pointers to unrelated objects, such as a calloc record
    // and this array, has no specified result in C++.
    const auto at = reinterpret_cast<uintptr_t>(request);
    const auto first = reinterpret_cast<uintptr_t>(&record_batch.records[0]);
    if (at < first || at >= first + sizeof record_batch.records)
        return false;
    if (record_batch.free_count < RECORD_BATCH) // else freed twice: it is free already
        record_batch.free_records[record_batch.free_count++] = request;
    return true;
}
} // namespace

request_record *parse_datagram(uint32_t client_addr, uint16_t client_port, const uint8_t *data, size_t count)
{
    // Read before decoding, so that outside a batch the request's duration includes the decoding.
    const uint64_t received_ns = record_batch.open ? record_batch.received_ns : monotonic_ns();
    decoded_request decoded;
    walk_logger logger(client_addr);
    switch (decode_request(data, count, decoded, &logger)) {
    case decode_status::ok:
        break;
    case decode_status::too_short:
        count_request(request_outcome::malformed);
        return nullptr;
    case decode_status::length_beyond_data:
        dlog_error("filterrecv: request from client %s claimed length %d, only %d bytes found\n",
                   addr_to_dotted_static(client_addr), static_cast<int>(decoded.length), static_cast<int>(count));
        count_request(request_outcome::malformed);
        return nullptr;
    case decode_status::out_of_memory:
        dlog_error("radrecv: fatal system error: out of memory, exiting\n");
        exit(EXIT_OUT_OF_MEMORY);
    }

    // Taken only once decoding has succeeded, so no dropped datagram has a record to give back.
    request_record *request = take_record();
    if (request == nullptr) {
        dlog_error("filterrecv: fatal system error: out of memory, exiting\n");
        exit(EXIT_OUT_OF_MEMORY);
    }
    request->client_addr = client_addr;
    request->client_port = client_port;
    request->code = decoded.code;
    request->id = decoded.id;
    memcpy(request->authenticator, decoded.authenticator, AUTHENTICATOR_LENGTH);
    // The record owns the list from here on, and free_request frees it.
    request->attributes = decoded.attributes.release();
    request->received_ns = received_ns;
    return request;
}

void print_attribute(FILE *stream, const attribute_item *item)
{
    line_builder line;
    switch (item->value_type) {
    case VT_STRING: {
        // The value ends at its first NUL, as everywhere else.
        char shown[KR_PRINTABLE_SIZE(sizeof item->text_value)];
        // strnlen stops at the array's end, so a value that fills it without a NUL is not read
        // past.
        kr_printable_bytes(shown, sizeof shown, item->text_value, strnlen(item->text_value, sizeof item->text_value));
        line.append("%s = \"%s\"", item->name, shown);
        break;
    }
    case VT_INTEGER:
        // Shown as signed 32 bits: 0xffffffff prints as -1.
        line.append("%s = %ld", item->name, static_cast<long>(static_cast<int32_t>(item->numeric_value)));
        break;
    case VT_ADDRESS: {
        char dotted[DOTTED_QUAD_SIZE];
        addr_to_dotted(dotted, item->numeric_value);
        line.append("%s = %s", item->name, dotted);
        break;
    }
    case VT_DATE: {
        // Seconds since 1970, shown as a UTC day without the time: 86400 gives "Jan  2 1970". If
        // the conversion fails, the quotes stay empty.
        const time_t when = static_cast<time_t>(item->numeric_value);
        char date[DATE_TEXT_SIZE] = "";
        tm utc{};
        if (gmtime_r(&when, &utc) != nullptr)
            strftime(date, sizeof date, "%b %e %Y", &utc);
        line.append("%s = \"%s\"", item->name, date);
        break;
    }
    default:
        line.append("Unknown type %d", item->value_type);
        break;
    }
    // The text is passed as an argument, not as the format, so a percent sign in a value is
    // printed as it is.
    if (stream == nullptr)
        dlog_debug("%s\n", line.text());
    else
        fputs(line.text(), stream);
}

void debug_attribute(const attribute_item *item)
{
    if (settings().debug_mode)
        print_attribute(nullptr, item);
}

namespace {
request_release release_record = free;
} // namespace

request_release set_request_release(request_release release)
{
    request_release previous = release_record;
    // Null puts free back, so release_record can be called without a check.
    release_record = release != nullptr ? release : free;
    return previous;
}

void free_request(request_record *request)
{
    if (request == nullptr)
        return;
    // Must come before the wipe, which clears the only pointer to the list.
    free_attribute_list(request->attributes);
    // The whole record, the client's secret with it.
    explicit_bzero(request, sizeof *request);
    // Must come after the wipe: a kept record goes to the next request just as it is here.
    if (!keep_record(request))
        release_record(request);
}

void begin_record_batch(uint64_t received_ns)
{
    // The free list is not reset: records of an earlier batch that are still in use stay out of it
    // until they are freed.
    record_batch.open = true;
    record_batch.received_ns = received_ns;
}

// Only stops take_record from using the batch. keep_record does not look at open, so records still
// out return to the free list later.
void end_record_batch() { record_batch.open = false; }
