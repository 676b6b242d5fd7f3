// What the C objects (decoder, encoder) share: the record of their last failure, and the
// call wrapper that turns whatever the library throws into a status kept on the object.
#pragma once

#include <exception>
#include <new>
#include <string>

#include "base/error.hpp"
#include "kovrant/kovrant.h"

namespace kovrant {

// The last failure of a C object.
struct FailureRecord {
    kovrant_status status = KOVRANT_OK;
    kovrant_channel channel = KOVRANT_CHANNEL_NONE;
    std::string message;
    std::string tag;
    int error_number = 0;
    bool failed = false;  // the object refuses every further step

    void record(const Error& e) {
        status = static_cast<kovrant_status>(e.code());
        channel = e.channel() == Channel::system ? KOVRANT_CHANNEL_SYSTEM : KOVRANT_CHANNEL_LOG;
        message = e.text();
        tag = e.tag();
        error_number = e.error_number();
        // A refused call (a bad argument, a call out of order, an answer this build cannot
        // give) changed nothing: the object goes on. Any other failure ends it.
        failed = status != KOVRANT_ERROR_ARGUMENT && status != KOVRANT_ERROR_UNSUPPORTED;
    }
};

// Runs work on the object's core; a failure is kept on the object. An object that has
// failed refuses every further step with its failure; a refused call leaves it usable.
template <typename Object, typename Work>
kovrant_status run_on(Object* object, Work work) noexcept {
    if (object == nullptr) return KOVRANT_ERROR_ARGUMENT;
    FailureRecord& failure = object->failure;
    if (failure.failed) return failure.status;
    try {
        work(object->core);
        return KOVRANT_OK;
    } catch (const Error& e) {
        failure.record(e);
    } catch (const std::bad_alloc&) {
        failure.record(Error(ErrorCode::memory, "insufficient memory\n"));
    } catch (const std::exception& e) {
        failure.record(Error(ErrorCode::internal, std::string(e.what()) + "\n"));
    } catch (...) {
        failure.record(Error(ErrorCode::internal, "internal error\n"));
    }
    return failure.status;
}

}  // namespace kovrant
