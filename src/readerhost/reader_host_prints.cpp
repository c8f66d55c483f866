// The reader host's operations on prints (reader_host_parts.hpp): identifying against the
// program's stored prints, enrolling a finger, removing a print from a sensor that keeps prints,
// and forgetting a print the program no longer hands to libfprint. Each runs as a job on its
// unit's line, on the host's main loop.
#include <fprint.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "readerhost/print_form.hpp"
#include "readerhost/reader_host_parts.hpp"

namespace bv::readerhost::host {

using namespace bv::platform;

// ---------------------------------------------------------------------------------------------
// Identify.

namespace {

// A stored print as libfprint's object, owned by the caller; none when its form is not the one
// libfprint writes or libfprint refuses it.
FpPrint* print_of(const Bytes& bytes) {
    if (!print_form_ok(bytes))
        return nullptr;
    GError* error = nullptr;
    FpPrint* print = fp_print_deserialize(bytes.data(), bytes.size(), &error);
    if (print == nullptr) {
        g_clear_error(&error);
        return nullptr;
    }
#ifdef BV_TEST_HOOKS
    // The tests' stand-in for a host killed from outside while it reads a print: once for each
    // time the tests create the named file.
    if (const char* once = std::getenv("BV_TEST_HOST_KILLED_READING");
        once != nullptr && ::unlink(once) == 0)
        ::raise(SIGKILL);
    // The tests' stand-in for a print libfprint cannot survive although its form is sound.
    if (const char* user = fp_print_get_username(print);
        user != nullptr && std::string_view(user).starts_with("bv-test-ends-the-host"))
        std::abort();
#endif
    if (g_object_is_floating(print))
        g_object_ref_sink(print);
    return print;
}

struct Identifying {
    std::uint32_t request;
    Done done;
    GPtrArray* gallery;
    std::vector<std::uint32_t> places;
    bool again;
    std::shared_ptr<Session> session;
    // The gallery is the sensor's own prints (a find): the answer is the print matched.
    bool finding = false;
};

// A print as the bytes libfprint writes of it; none when it cannot be written within the limit.
std::optional<Bytes> serialized(FpPrint* print) {
    guchar* bytes = nullptr;
    gsize length = 0;
    GError* error = nullptr;
    std::optional<Bytes> out;
    if (fp_print_serialize(print, &bytes, &length, &error) && length > 0 && length <= kPrintMax)
        out.emplace(bytes, bytes + length);
    g_clear_error(&error);
    g_free(bytes);
    return out;
}

// The answer of a find: the print matched, or why none is.
Message found_answer(std::uint32_t request, FpPrint* match, HResult failed) {
    Message answer{.kind = Kind::enrolled, .request = request, .result = failed};
    if (failed < 0)
        return answer;
    if (match == nullptr) {
        answer.result = kWinBioNoMatch;
        return answer;
    }
    if (auto bytes = serialized(match)) {
        answer.print = std::move(*bytes);
        answer.result = kSOk;
    } else {
        answer.result = kEFail;
    }
    return answer;
}

void on_identified(GObject* source, GAsyncResult* result, gpointer data) {
    auto call = land<Identifying>(data);
    FpPrint* match = nullptr;
    FpPrint* scanned = nullptr;
    GError* error = nullptr;
    Message answer{.kind = Kind::matched, .request = call->request, .touched = true};
    if (!fp_device_identify_finish(FP_DEVICE(source), result, &match, &scanned, &error)) {
        // The enrollment's duplicate check asks for the finger again at once, as a stage does
        // (the sensor goes on scanning).
        // libfprint ends the finished action only after this callback: the next one starts
        // from the loop.
        if (call->again && error->domain == FP_DEVICE_RETRY) {
            g_clear_error(&error);
            g_idle_add(
                [](gpointer data) -> gboolean {
                    auto* again = static_cast<Identifying*>(data);
                    fp_device_identify(again->session->device, again->gallery,
                                       again->session->cancellable, nullptr, nullptr, nullptr,
                                       on_identified, again);
                    return G_SOURCE_REMOVE;
                },
                call.release());
            return;
        }
        answer.result = hresult_of(error);
        g_clear_error(&error);
    } else if (call->finding) {
        // The gallery is the sensor's listing: what matched is the sensor's copy itself.
    } else if (match != nullptr) {
        for (guint i = 0; i < call->gallery->len; ++i) {
            auto* candidate = static_cast<FpPrint*>(g_ptr_array_index(call->gallery, i));
            if (candidate == match || fp_print_equal(candidate, match)) {
                answer.match = call->places[i];
                break;
            }
        }
    }
    if (call->finding)
        answer = found_answer(call->request, match, answer.result);
    g_clear_object(&match);
    g_clear_object(&scanned);
    g_ptr_array_unref(call->gallery);
    send(answer);
    call->done();
}

}  // namespace

Job identify_job(std::shared_ptr<Session> session, Message request) {
    return [session, request = std::move(request)](Done done) {
        open_device(session, [session, request, done](HResult opened) {
            if (opened < 0) {
                send(Message{.kind = Kind::matched, .request = request.request, .result = opened});
                done();
                return;
            }
            auto call = std::make_unique<Identifying>(
                Identifying{request.request,
                            done,
                            g_ptr_array_new_with_free_func(g_object_unref),
                            {},
                            request.skip_when_none,
                            session});
            for (std::size_t i = 0; i < request.prints.size(); ++i) {
                // Said before libfprint reads the print: should that end this process, the
                // program knows which print did.
                send(Message{.kind = Kind::reading,
                             .request = request.request,
                             .index = static_cast<std::uint32_t>(i)});
                FpPrint* print = print_of(request.prints[i]);
                if (print == nullptr)
                    continue;
                if (!fp_print_compatible(print, session->device)) {
                    g_object_unref(print);
                    continue;
                }
                g_ptr_array_add(call->gallery, print);
                call->places.push_back(static_cast<std::uint32_t>(i));
            }
            send(Message{.kind = Kind::reading,
                         .request = request.request,
                         .index = static_cast<std::uint32_t>(request.prints.size())});
            if (request.skip_when_none && call->gallery->len == 0) {
                g_ptr_array_unref(call->gallery);
                send(Message{.kind = Kind::matched, .request = request.request});
                done();
                return;
            }
            GPtrArray* gallery = call->gallery;
            fp_device_identify(session->device, gallery, session->cancellable, nullptr, nullptr,
                               nullptr, on_identified, call.release());
        });
    };
}

// ---------------------------------------------------------------------------------------------
// Enroll.

namespace {

FpFinger libfprint_finger(std::uint8_t finger) {
    return static_cast<FpFinger>(finger);
}

struct Enrolling {
    std::uint32_t request;
    Done done;
};

void on_stage(FpDevice* device, gint completed, FpPrint*, gpointer data, GError* error) {
    // A stage libfprint asks to repeat (`error` set) is simply taken again.
    if (error != nullptr)
        return;
    const gint total = fp_device_get_nr_enroll_stages(device);
    if (total < 1 || total > kStagesMax || completed < 0 || completed > total)
        return;
    send(Message{.kind = Kind::stage,
                 .request = static_cast<std::uint32_t>(GPOINTER_TO_UINT(data)),
                 .stages_done = completed,
                 .stages_total = total});
}

void on_enrolled(GObject* source, GAsyncResult* result, gpointer data) {
    auto call = land<Enrolling>(data);
    GError* error = nullptr;
    FpPrint* print = fp_device_enroll_finish(FP_DEVICE(source), result, &error);
    Message answer{.kind = Kind::enrolled, .request = call->request};
    if (print == nullptr) {
        answer.result = hresult_of(error);
        if (answer.result >= 0)
            answer.result = kEFail;
        g_clear_error(&error);
    } else {
        guchar* bytes = nullptr;
        gsize length = 0;
        if (!fp_print_serialize(print, &bytes, &length, &error) || length == 0 ||
            length > kPrintMax) {
            g_clear_error(&error);
            answer.result = kEFail;
        } else {
            answer.print.assign(bytes, bytes + length);
        }
        g_free(bytes);
        g_object_unref(print);
    }
    send(answer);
    call->done();
}

}  // namespace

Job enroll_job(std::shared_ptr<Session> session, Message request) {
    return [session, request = std::move(request)](Done done) {
        open_device(session, [session, request, done](HResult opened) {
            if (opened < 0) {
                send(Message{.kind = Kind::enrolled, .request = request.request, .result = opened});
                done();
                return;
            }
            const gint total = fp_device_get_nr_enroll_stages(session->device);
            if (total >= 1 && total <= kStagesMax)
                send(Message{.kind = Kind::stage,
                             .request = request.request,
                             .stages_done = 0,
                             .stages_total = total});
            FpPrint* form = fp_print_new(session->device);
            fp_print_set_finger(form, libfprint_finger(request.finger));
            fp_print_set_username(form, request.name.c_str());
            GDate* today = g_date_new();
            g_date_set_time_t(today, std::time(nullptr));
            fp_print_set_enroll_date(form, today);
            g_date_free(today);
            fp_device_enroll(session->device, form, session->cancellable, on_stage,
                             GUINT_TO_POINTER(request.request), nullptr, on_enrolled,
                             ride(Enrolling{request.request, done}));
        });
    };
}

// ---------------------------------------------------------------------------------------------
// Remove.

namespace {

struct Deleting {
    std::uint32_t request;
    Done done;
    FpPrint* print;
};

void on_deleted(GObject* source, GAsyncResult* result, gpointer data) {
    auto call = land<Deleting>(data);
    GError* error = nullptr;
    HResult answer = kSOk;
    if (!fp_device_delete_print_finish(FP_DEVICE(source), result, &error)) {
        // A print the sensor no longer has is as good as deleted.
        if (!g_error_matches(error, FP_DEVICE_ERROR, FP_DEVICE_ERROR_DATA_NOT_FOUND))
            answer = hresult_of(error);
        g_clear_error(&error);
    }
    g_object_unref(call->print);
    send(Message{.kind = Kind::done, .request = call->request, .result = answer});
    call->done();
}

}  // namespace

Job remove_job(std::shared_ptr<Session> session, Message request) {
    return [session, request = std::move(request)](Done done) {
        open_device(session, [session, request, done](HResult opened) {
            if (opened < 0) {
                send(Message{.kind = Kind::done, .request = request.request, .result = opened});
                done();
                return;
            }
            // Said before libfprint reads the print, as an identification says it: a print
            // that ends the host here is known by what it did.
            send(Message{.kind = Kind::reading, .request = request.request, .index = 0});
            FpPrint* print = print_of(request.print);
            send(Message{.kind = Kind::reading, .request = request.request, .index = 1});
            if (print == nullptr || !fp_print_get_device_stored(print) ||
                !fp_print_compatible(print, session->device)) {
                if (print != nullptr)
                    g_object_unref(print);
                send(Message{.kind = Kind::done, .request = request.request, .result = kSOk});
                done();
                return;
            }
            // A removal is not cancelled with the session: discarding an enrollment runs after
            // the session was cancelled for good.
            fp_device_delete_print(session->device, print, nullptr, on_deleted,
                                   ride(Deleting{request.request, done, print}));
        });
    };
}

// ---------------------------------------------------------------------------------------------
// Forget: the sensor's copy of a print the program no longer hands to libfprint, found among
// the prints the sensor lists (libfprint reads those from the sensor) by its key, compared by
// GLib alone.

namespace {

struct Forgetting {
    std::uint32_t request;
    Done done;
    std::shared_ptr<Session> session;
    Bytes key;
};

// The key of a print the sensor listed; none when it has no raw form.
std::optional<Bytes> key_of_listed(FpPrint* print) {
    guchar* bytes = nullptr;
    gsize length = 0;
    GError* error = nullptr;
    if (!fp_print_serialize(print, &bytes, &length, &error)) {
        g_clear_error(&error);
        return std::nullopt;
    }
    auto key = raw_print_key(std::span<const std::uint8_t>(bytes, length));
    g_free(bytes);
    return key;
}

void on_listed(GObject* source, GAsyncResult* result, gpointer data) {
    auto call = land<Forgetting>(data);
    GError* error = nullptr;
    GPtrArray* listed = fp_device_list_prints_finish(FP_DEVICE(source), result, &error);
    if (listed == nullptr) {
        // A sensor that cannot list its prints has none the program could reach by a key.
        const HResult failed =
            g_error_matches(error, FP_DEVICE_ERROR, FP_DEVICE_ERROR_NOT_SUPPORTED)
                ? kSOk
                : hresult_of(error);
        g_clear_error(&error);
        send(Message{.kind = Kind::done, .request = call->request, .result = failed});
        call->done();
        return;
    }
    FpPrint* found = nullptr;
    for (guint i = 0; i < listed->len && found == nullptr; ++i) {
        auto* print = static_cast<FpPrint*>(g_ptr_array_index(listed, i));
        if (key_of_listed(print) == call->key)
            found = FP_PRINT(g_object_ref(print));
    }
    g_ptr_array_unref(listed);
    if (found == nullptr) {
        // Not on this sensor (any more): as good as deleted.
        send(Message{.kind = Kind::done, .request = call->request, .result = kSOk});
        call->done();
        return;
    }
    fp_device_delete_print(call->session->device, found, nullptr, on_deleted,
                           ride(Deleting{call->request, call->done, found}));
}

}  // namespace

Job forget_job(std::shared_ptr<Session> session, Message request) {
    return [session, request = std::move(request)](Done done) {
        open_device(session, [session, request, done](HResult opened) {
            if (opened < 0) {
                send(Message{.kind = Kind::done, .request = request.request, .result = opened});
                done();
                return;
            }
            if (!fp_device_has_feature(session->device, FP_DEVICE_FEATURE_STORAGE_LIST) ||
                !fp_device_has_feature(session->device, FP_DEVICE_FEATURE_STORAGE_DELETE)) {
                send(Message{.kind = Kind::done, .request = request.request, .result = kSOk});
                done();
                return;
            }
            // Not cancelled with the session, as a removal is not.
            fp_device_list_prints(session->device, nullptr, on_listed,
                                  ride(Forgetting{request.request, done, session, request.key}));
        });
    };
}

// ---------------------------------------------------------------------------------------------
// Find: which of the sensor's prints the finger is, after the sensor refused to enroll it as one
// it holds. The sensor lists its prints and identifies the finger among them (one more touch); a
// scan to retry is asked for again, as in an enrollment's duplicate check. The program's stored
// prints are not read. The answer is the print matched; no match (kWinBioNoMatch) after a touch
// that matches none of them; or the refusal itself (kFprintSensorDuplicate) from a sensor that
// cannot say which print it holds (it cannot list its prints or identify among them, or lists
// none this device can match).

namespace {

struct Finding {
    std::uint32_t request;
    Done done;
    std::shared_ptr<Session> session;
};

void on_listed_to_find(GObject* source, GAsyncResult* result, gpointer data) {
    auto call = land<Finding>(data);
    GError* error = nullptr;
    GPtrArray* listed = fp_device_list_prints_finish(FP_DEVICE(source), result, &error);
    if (listed == nullptr) {
        const HResult failed =
            g_error_matches(error, FP_DEVICE_ERROR, FP_DEVICE_ERROR_NOT_SUPPORTED)
                ? kFprintSensorDuplicate
                : hresult_of(error);
        g_clear_error(&error);
        send(Message{.kind = Kind::enrolled, .request = call->request, .result = failed});
        call->done();
        return;
    }
    auto identifying =
        std::make_unique<Identifying>(Identifying{call->request,
                                                  call->done,
                                                  g_ptr_array_new_with_free_func(g_object_unref),
                                                  {},
                                                  true,
                                                  call->session,
                                                  true});
    for (guint i = 0; i < listed->len; ++i) {
        auto* print = static_cast<FpPrint*>(g_ptr_array_index(listed, i));
        if (fp_print_compatible(print, call->session->device))
            g_ptr_array_add(identifying->gallery, g_object_ref(print));
    }
    g_ptr_array_unref(listed);
    if (identifying->gallery->len == 0) {
        g_ptr_array_unref(identifying->gallery);
        send(Message{
            .kind = Kind::enrolled, .request = call->request, .result = kFprintSensorDuplicate});
        call->done();
        return;
    }
    GPtrArray* gallery = identifying->gallery;
    fp_device_identify(call->session->device, gallery, call->session->cancellable, nullptr, nullptr,
                       nullptr, on_identified, identifying.release());
}

}  // namespace

Job find_job(std::shared_ptr<Session> session, Message request) {
    return [session, request = std::move(request)](Done done) {
        open_device(session, [session, request, done](HResult opened) {
            if (opened < 0) {
                send(Message{.kind = Kind::enrolled, .request = request.request, .result = opened});
                done();
                return;
            }
            if (!fp_device_has_feature(session->device, FP_DEVICE_FEATURE_STORAGE_LIST) ||
                !fp_device_has_feature(session->device, FP_DEVICE_FEATURE_IDENTIFY)) {
                send(Message{.kind = Kind::enrolled,
                             .request = request.request,
                             .result = kFprintSensorDuplicate});
                done();
                return;
            }
            fp_device_list_prints(session->device, session->cancellable, on_listed_to_find,
                                  ride(Finding{request.request, done, session}));
        });
    };
}

}  // namespace bv::readerhost::host
