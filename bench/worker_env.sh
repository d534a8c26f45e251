# shellcheck shell=bash
# Shared by the bench scripts that run the agent against the development worker.
# Sourced, not run.

# worker_env LOG DIR ARRAY [PORT]
# Waits for the worker writing LOG to print its settings and puts them into the array
# named ARRAY as NAME=value words for `env`. Its CA joins the system's certificate
# directory (DIR/certs) rather than replacing the store, so the agent pays for the store
# as on a device, and the agent gets a state directory of this run's own (DIR/state).
# When PORT is given, the variable of that name gets the port of the worker's URL.
# Fails, with the worker's log, when the worker printed no CA.
worker_env() {
  local _we_log=$1 _we_dir=$2 _we_ca='' _we_port='' _we_line _we_hash
  local -n _we_out=$3
  _we_out=()
  for _ in $(seq 100); do grep -qs 'export SSL_CERT_FILE' "$_we_log" && break; sleep 0.1; done
  while read -r _ _we_line; do
    case $_we_line in
      SSL_CERT_FILE=*) _we_ca=${_we_line#SSL_CERT_FILE=} ;;
      RAVO_STATE_DIR=*) ;;
      RAVO_WORKER_URL=*) _we_port=${_we_line##*:}; _we_out+=("$_we_line") ;;
      *) _we_out+=("$_we_line") ;;
    esac
  done < <(grep '^  export ' "$_we_log")
  if [[ -z $_we_ca || ( -n ${4:-} && -z $_we_port ) ]]; then
    echo "the worker did not start:" >&2
    cat "$_we_log" >&2
    return 1
  fi
  # Callers test the status (errexit does not reach into `f || ...` nor into $(f)), so
  # each step here checks its own.
  _we_hash=$(openssl x509 -hash -noout -in "$_we_ca") || return 1
  mkdir -p "$_we_dir/certs" "$_we_dir/state" || return 1
  ln -s "$_we_ca" "$_we_dir/certs/$_we_hash.0" || return 1
  _we_out+=("SSL_CERT_DIR=$_we_dir/certs:/etc/ssl/certs" "RAVO_STATE_DIR=$_we_dir/state")
  if [[ -n ${4:-} ]]; then
    local -n _we_port_out=$4
    _we_port_out=$_we_port
  fi
}

# agent_cpu_ns PID [NAME]
# Time on the CPU, in ns, of the live threads of process PID (all, or those named NAME).
agent_cpu_ns() {
  local total=0 t
  for t in /proc/"$1"/task/*; do
    [[ -z ${2:-} || $(cat "$t/comm") == "$2" ]] || continue
    total=$((total + $(cut -d' ' -f1 "$t/schedstat")))
  done
  echo "$total"
}
