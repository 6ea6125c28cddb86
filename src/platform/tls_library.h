// Starting the TLS library.
#pragma once

namespace tavrin::platform {

// Starts OpenSSL without reading a configuration file, before anything else uses it. Its settings
// are the Bridge's own: a file named by OPENSSL_CONF, or one in a folder of the machine it was
// built on that another distribution may leave to anyone, must not change how it checks servers.
void startTlsLibrary();

}  // namespace tavrin::platform
