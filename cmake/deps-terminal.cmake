# OpenSSL's TLS library for the terminal client: a saved terminal CA is added to the store of that
# client's own TLS context (libcurl's SSL context callback), never to a process-wide store.
list(APPEND BV_READERS_DEPS OpenSSL::SSL OpenSSL::Crypto)
