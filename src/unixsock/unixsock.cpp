namespace kestovan::unixsock {}
