# The loopback TLS sink of the benchmarks that post to a service, sourced by their run.sh: Debian's
# nginx on a port of 127.0.0.1, with a certificate pair made here with openssl (a test CA and a
# server certificate for 127.0.0.1), answering every POST with 202 on kept-alive connections.
#
#   . "$(dirname "$0")/../../support/tls_sink.sh"
#   start_sink          # sets $dir (a temporary folder, removed at exit), $port and $pid;
#                       # the CA is $dir/ca.crt
#   start_sink counted  # the same, each request logged as "<status> <connection>" in
#                       # $dir/logs/access.log
start_sink() {
  command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || { echo "run.sh: nginx is missing (scripts/install-deps.sh)" >&2; exit 2; }
  nginx=$(command -v nginx || echo /usr/sbin/nginx)

  dir=$(mktemp -d /tmp/zelk-post-bench-XXXXXX)
  pid=
  cleanup() {
    [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
    rm -rf "$dir"
  }
  trap cleanup EXIT INT TERM

  # The certificate pair, made at run time and removed with the folder.
  cat >"$dir/ext.cnf" <<'EXT'
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, DNS:localhost
EXT
  openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -keyout "$dir/ca.key" -out "$dir/ca.crt" -subj /CN=zelk-bench-ca 2>/dev/null
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$dir/server.key" -out "$dir/server.csr" -subj /CN=127.0.0.1 2>/dev/null
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.crt" -CAkey "$dir/ca.key" -CAcreateserial \
    -days 2 -extfile "$dir/ext.cnf" -out "$dir/server.crt" 2>/dev/null

  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  mkdir -p "$dir/logs"
  if [ "${1:-}" = counted ]; then
    access="log_format counted '\$status \$connection';
  access_log $dir/logs/access.log counted;"
  else
    access="access_log off;"
  fi
  cat >"$dir/nginx.conf" <<CONF
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/logs/error.log warn;
events { worker_connections 64; }
http {
  $access
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  keepalive_requests 1000000;
  keepalive_timeout 60s;
  client_max_body_size 16m;
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $dir/server.crt;
    ssl_certificate_key $dir/server.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    location / { return 202; }
  }
}
CONF
  "$nginx" -p "$dir" -c "$dir/nginx.conf" -g 'daemon off;' 2>"$dir/logs/stderr" &
  pid=$!
  i=0
  until curl -s -o /dev/null --cacert "$dir/ca.crt" "https://127.0.0.1:$port/"; do
    i=$((i + 1))
    [ $i -lt 100 ] || { echo "run.sh: nginx did not start:" >&2; cat "$dir/logs/"* >&2; exit 1; }
    sleep 0.1
  done
}
