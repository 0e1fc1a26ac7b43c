// mervo-sip's program: the command line, the settings, the SIP side in its thread and the
// modem model with its SipLine on the pty at LINK, until SIGTERM or SIGINT.
#pragma once

namespace sip {

int sip_main(int argc, char** argv);

}  // namespace sip
