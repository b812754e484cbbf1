/*
 * Streams a multipart body one part at a time: the first callback picks where the part goes, and
 * the second writes its bytes there. File fields go to numbered files in the staging folder, and
 * text fields go to strings capped at FORM_TEXT_MAX_BYTES. Every byte of every part counts toward
 * max_bytes. The callbacks only record a failure and stop the reader by returning false; the
 * failure becomes an exception after the reader returns.
 */
#include "platform/http_upload.h"

#include <httplib.h>

#include <fstream>
#include <memory>

#include "platform/errors.h"
#include "platform/http_errors.h"

namespace platform::http {

ReceivedForm receive_form(const httplib::Request& req, const httplib::ContentReader& reader,
                          const std::filesystem::path& staging, std::uint64_t max_bytes,
                          const std::set<std::string>& file_fields) {
    if (!req.is_multipart_form_data()) {
        throw HttpError(422, "se esperaba un formulario multipart/form-data");
    }
    ReceivedForm form;
    std::uint64_t total = 0;
    std::unique_ptr<std::ofstream> out;
    std::string* text = nullptr;
    std::string text_sink;
    bool too_large = false, text_too_long = false, write_failed = false;
    int parts = 0;
    const bool complete = reader(
        [&](const httplib::MultipartFormData& part) {
            out.reset();
            text = nullptr;
            if (file_fields.count(part.name)) {
                // Files are numbered by a running count of file parts, whatever their field names,
                // so the second file part is "<staging>/1".
                const std::filesystem::path path = staging / std::to_string(parts++);
                out = std::make_unique<std::ofstream>(path, std::ios::binary | std::ios::trunc);
                if (!*out) {
                    write_failed = true;
                    return false;
                }
                form.files.emplace(part.name, ReceivedFile{part.filename, path});
                // A repeated file field keeps its first entry. Its later part gets an unopened
                // stream, so its bytes are counted but not written, though an empty file is left
                // at the new path.
                if (form.files.at(part.name).path != path) out = std::make_unique<std::ofstream>();
            } else {
                auto [it, added] = form.text.emplace(part.name, std::string());
                // A repeated text field is read into text_sink and dropped, yet it still counts
                // against the text limit.
                text = added ? &it->second : &text_sink;
                text_sink.clear();
            }
            return true;
        },
        [&](const char* data, std::size_t size) {
            total += size;
            if (total > max_bytes) {
                too_large = true;
                return false;
            }
            if (out) {
                if (out->is_open()) {
                    out->write(data, static_cast<std::streamsize>(size));
                    if (!*out) {
                        write_failed = true;
                        return false;
                    }
                }
            } else if (text) {
                if (text->size() + size > FORM_TEXT_MAX_BYTES) {
                    text_too_long = true;
                    return false;
                }
                text->append(data, size);
            }
            return true;
        });
    // Closing here leaves the last file complete on disk before the form is returned.
    out.reset();
    // A body that is too large also stops the reader and leaves complete false, so this check
    // comes first and such a body gets 413, not 422.
    if (too_large) {
        throw HttpError(
            413, "el envío supera el tamaño máximo de " + std::to_string(max_bytes) + " bytes");
    }
    if (write_failed)
        throw IoError("no se pudo guardar el archivo recibido en " + staging.string());
    if (text_too_long) throw HttpError(422, "un campo de texto del formulario es demasiado largo");
    if (!complete) throw HttpError(422, "el formulario llegó incompleto");
    return form;
}

}  // namespace platform::http
