# Sourced by the benchmark scripts: a throw-away nginx serving "$1/www" on "${3:-127.0.0.1}":"$2",
# configured in "$1/${4:-nginx}.conf", with every file it writes kept inside "$1". With a fifth
# argument it also serves the same files over TLS 1.3 with "$1/tls/server.pem" on 127.0.0.1: as
# HTTP/2 (and HTTP/1.1 for clients without it) on port "$5", and as HTTP/1.1 only on port "$6";
# an empty "$5" leaves the HTTP/2 server out (an nginx built without http_v2).
write_nginx_conf() {
  local work=$1 port=$2 address=${3:-127.0.0.1} name=${4:-nginx} h2_port=${5:-} h1_port=${6:-} tls=""
  if [[ -n "$h1_port" ]]; then
    local common="root $work/www; ssl_certificate $work/tls/server.pem; ssl_certificate_key $work/tls/server.key; ssl_protocols TLSv1.3; ssl_session_cache shared:bench:1m;"
    [[ -n "$h2_port" ]] && tls+="  server { listen 127.0.0.1:$h2_port ssl http2; $common }"$'\n'
    tls+="  server { listen 127.0.0.1:$h1_port ssl; $common }"
  fi
  cat >"$work/$name.conf" <<CONF
worker_processes 2;
pid $work/$name.pid;
error_log $work/$name-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  # When each restart request was answered, for the time from a restart's POST to its first chunk.
  log_format answered '\$msec \$request_uri';
  sendfile on;
  tcp_nopush on;
  # Requests per connection, HTTP/2 streams included.
  keepalive_requests 1000000;
  client_body_temp_path $work/tmp-body;
  proxy_temp_path $work/tmp-proxy;
  fastcgi_temp_path $work/tmp-fastcgi;
  uwsgi_temp_path $work/tmp-uwsgi;
  scgi_temp_path $work/tmp-scgi;
  server {
    listen $address:$port;
    root $work/www;
    location /p/ { access_log $work/$name-restart.log answered if=\$arg_restart; }
  }
$tls
}
CONF
}
