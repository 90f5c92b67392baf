# Sourced by the benchmarks that run nginx. common DIR prints the settings that every nginx instance of
# a benchmark shares: self-contained (its pid file and error log in DIR, in the foreground, as root inside
# the benchmark's namespaces) and with as many workers as cores.
common() {
    cat <<EOF_COMMON
user root;
worker_processes auto;
error_log $1/error.log error;
pid $1/nginx.pid;
daemon off;
events { worker_connections 4096; }
EOF_COMMON
}
