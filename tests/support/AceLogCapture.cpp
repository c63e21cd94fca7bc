/*
 * Redirects the process-wide ACE log to an in-memory stream for the object's lifetime, and
 * restores the previous stream and flags when it is destroyed.
 */
#include "AceLogCapture.h"

#include <ace/Log_Msg.h>

AceLogCapture::AceLogCapture() {
    ACE_Log_Msg* log = ACE_Log_Msg::instance();
    previous_ = log->msg_ostream();
    previousFlags_ = log->flags();
    // The 0 tells ACE not to delete the stream, which this object owns.
    log->msg_ostream(&out_, 0);
    log->clr_flags(ACE_Log_Msg::STDERR);
    log->set_flags(ACE_Log_Msg::OSTREAM);
}

AceLogCapture::~AceLogCapture() {
    ACE_Log_Msg* log = ACE_Log_Msg::instance();
    // OSTREAM is cleared before the old stream returns, so no message reaches out_ after it is
    // gone.
    log->clr_flags(ACE_Log_Msg::OSTREAM);
    log->msg_ostream(previous_, 0);
    log->set_flags(previousFlags_);
}

std::vector<std::string> AceLogCapture::lines() const {
    std::vector<std::string> result;
    std::istringstream in(out_.str());
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}
