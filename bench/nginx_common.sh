# Sourced by the benchmarks that run nginx (proxy_bench.sh, page_load.sh). common DIR prints the settings
# that every nginx instance of a benchmark shares: self-contained (its pid file and error log in DIR, in the
# foreground, as root inside the benchmark's namespaces) and with as many workers as cores.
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

# reverse_proxy_start DIR PORT prints the start of the reverse proxy's http block, up to its server: no
# access log, its temporary files in DIR, connections kept for the whole run, and the upstream "origin" on
# 127.0.0.1:PORT with idle connections kept to it, as a proxy in front of an app is set up.
reverse_proxy_start() {
    cat <<EOF_PROXY
http {
    access_log off;
    client_body_temp_path $1;
    proxy_temp_path $1;
    keepalive_requests 1000000;
    upstream origin {
        server 127.0.0.1:$2;
        keepalive 128;
    }
EOF_PROXY
}

# wait_port PORT waits up to 10 s for something to listen on 127.0.0.1:PORT, and ends the run otherwise.
wait_port() {
    for _ in $(seq 200); do
        (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
        sleep 0.05
    done
    echo "$(basename "$0" .sh): nothing listens on port $1" >&2
    exit 1
}
