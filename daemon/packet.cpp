#include "packet.h"

#include "addr.h"
#include "log.h"
#include "settings.h"
#include "text.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

const attribute_def attribute_dictionary[] = {
    {"Filter-Name", ATTR_FILTER_NAME, VT_STRING},
    {"IP-Address", ATTR_IP_ADDRESS, VT_ADDRESS},
    {"Last", 0, VT_INTEGER}, // end marker, never matched
};

namespace {
constexpr int EXIT_OUT_OF_MEMORY = 255;
constexpr size_t ATTR_HEADER_LENGTH = 2; // type and length bytes
constexpr size_t NUMERIC_VALUE_LENGTH = 4;
constexpr size_t PRINT_LINE_SIZE = 1024;
constexpr size_t DATE_TEXT_SIZE = 32;

uint16_t read_be16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

uint32_t read_be32(const uint8_t *p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// isprint in the POSIX locale, whatever locale the process runs in.
bool is_printable(unsigned char c) { return c >= 0x20 && c < 0x7f; }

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
        if (n > 0)
            length_ +=
                static_cast<size_t>(n) < sizeof text_ - length_ ? static_cast<size_t>(n) : sizeof text_ - length_ - 1;
    }
    const char *text() const { return text_; }

  private:
    char text_[PRINT_LINE_SIZE] = "";
    size_t length_ = 0;
};
} // namespace

const attribute_def *lookup_attribute_def(int number)
{
    for (const attribute_def *def = attribute_dictionary; def->number != 0; ++def)
        if (def->number == number)
            return def;
    return nullptr;
}

request_record *filterrecv(uint32_t client_addr, uint16_t client_port, const uint8_t *data, size_t count)
{
    if (count < PACKET_HEADER_LENGTH)
        return nullptr;

    auto *request = static_cast<request_record *>(calloc(1, sizeof(request_record)));
    if (request == nullptr) {
        dlog_error("filterrecv: fatal system error: out of memory, exiting\n");
        exit(EXIT_OUT_OF_MEMORY);
    }

    const size_t length = read_be16(data + 2);
    if (length > count) {
        dlog_error("filterrecv: request from client %s claimed length %d, only %d bytes found\n",
                   addr_to_dotted_static(client_addr), static_cast<int>(length), static_cast<int>(count));
        free_request(request);
        return nullptr;
    }
    if (settings().debug_mode)
        dlog_debug("filterrecv: Request from host %lx code=%d, id=%d, length=%d\n",
                   static_cast<unsigned long>(client_addr), data[0], data[1], static_cast<int>(length));

    request->client_addr = client_addr;
    request->client_port = client_port;
    request->code = data[0];
    request->id = data[1];
    memcpy(request->authenticator, data + 4, AUTHENTICATOR_LENGTH);
    request->worker_pid = -1;

    // The walk never goes past the header length, which is at most the bytes received. An
    // attribute whose length byte would take it past that end, or an integer or address shorter
    // than 4 bytes, means the framing cannot be trusted from there on: the walk stops and the
    // attributes before it are kept.
    attribute_item *first = nullptr;
    attribute_item **tail = &first;
    size_t offset = PACKET_HEADER_LENGTH;
    while (offset < length) {
        const size_t remaining = length - offset;
        if (remaining < ATTR_HEADER_LENGTH)
            break;
        const int number = data[offset];
        const size_t attr_length = data[offset + 1];
        if (attr_length < ATTR_HEADER_LENGTH || attr_length > remaining)
            break;
        const uint8_t *value = data + offset + ATTR_HEADER_LENGTH;
        const size_t value_length = attr_length - ATTR_HEADER_LENGTH;
        offset += attr_length;

        const attribute_def *def = lookup_attribute_def(number);
        if (def == nullptr) {
            if (settings().debug_mode)
                dlog_debug("received unknown attribute %d\n", number);
            continue;
        }
        if (value_length >= ATTR_TEXT_SIZE) {
            if (settings().debug_mode)
                dlog_debug("attribute %d too long, length of %d >= %d\n", number, static_cast<int>(value_length),
                           static_cast<int>(ATTR_TEXT_SIZE));
            continue;
        }
        if ((def->value_type == VT_INTEGER || def->value_type == VT_ADDRESS) && value_length < NUMERIC_VALUE_LENGTH)
            break;

        auto *item = static_cast<attribute_item *>(calloc(1, sizeof(attribute_item)));
        if (item == nullptr) {
            dlog_error("radrecv: fatal system error: out of memory, exiting\n");
            exit(EXIT_OUT_OF_MEMORY);
        }
        copy_text(item->name, sizeof item->name, def->name);
        item->number = def->number;
        item->value_type = def->value_type;
        switch (def->value_type) {
        case VT_STRING:
            copy_bytes(item->text_value, sizeof item->text_value, value, value_length);
            break;
        case VT_INTEGER:
        case VT_ADDRESS:
            // Bytes after the first four are ignored.
            item->numeric_value = read_be32(value);
            break;
        default:
            if (settings().debug_mode)
                dlog_debug("    %s (Unknown Type %d)\n", def->name, def->value_type);
            free(item);
            continue;
        }
        debug_attribute(item);
        *tail = item;
        tail = &item->next;
    }
    request->attributes = first;
    return request;
}

void print_attribute(FILE *stream, const attribute_item *item)
{
    line_builder line;
    switch (item->value_type) {
    case VT_STRING:
        line.append("%s = \"", item->name);
        // The value ends at its first NUL, as everywhere else.
        for (size_t i = 0; i < sizeof item->text_value && item->text_value[i] != '\0'; ++i) {
            const auto c = static_cast<unsigned char>(item->text_value[i]);
            if (is_printable(c))
                line.append("%c", c);
            else
                line.append("\\%03o", c);
        }
        line.append("\"");
        break;
    case VT_INTEGER:
        line.append("%s = %ld", item->name, static_cast<long>(static_cast<int32_t>(item->numeric_value)));
        break;
    case VT_ADDRESS: {
        char dotted[DOTTED_QUAD_SIZE];
        addr_to_dotted(dotted, item->numeric_value);
        line.append("%s = %s", item->name, dotted);
        break;
    }
    case VT_DATE: {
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

void free_attribute_list(attribute_item *first)
{
    while (first != nullptr) {
        attribute_item *next = first->next;
        free(first);
        first = next;
    }
}

void free_request(request_record *request)
{
    if (request == nullptr)
        return;
    free_attribute_list(request->attributes);
    // The whole record, the client's secret with it.
    explicit_bzero(request, sizeof *request);
    free(request);
}
