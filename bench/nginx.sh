# Sourced by the benchmark scripts: a throw-away nginx serving "$1/www" on "${3:-127.0.0.1}":"$2",
# configured in "$1/${4:-nginx}.conf", with every file it writes kept inside "$1".
write_nginx_conf() {
  local work=$1 port=$2 address=${3:-127.0.0.1} name=${4:-nginx}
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
}
CONF
}
