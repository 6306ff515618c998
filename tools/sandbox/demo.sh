#!/usr/bin/env bash
# The demo: a throw-away sandbox of peers on loopback and the agent running against it.
#   tools/sandbox/demo.sh BUILD_DIR
# DEMO_SECONDS sets how long the cloud console watches the device (default 15).
set -euo pipefail
build=$(cd "${1:-build/debug}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
run="$build/demo"
seconds=${DEMO_SECONDS:-15}
pids=()
agent_pid=""

say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
cleanup() {
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  "$here/broker/start_broker.sh" --stop "$run/broker" >/dev/null 2>&1 || true
  wait 2>/dev/null || true
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.1; done; echo "port $1 never opened" >&2; return 1; }
wait_file() { for _ in $(seq 200); do [ -f "$1" ] && return 0; sleep 0.1; done; return 1; }
show() { sed "s/^/    $1 | /" | grep -vE 'Reconnecting in|Message sent to UI|Receive UI Message' || true; }

rm -rf "$run"
mkdir -p "$run/bin" "$run/pki" "$run/logs" "$run/printer_files"
say "Making the sandbox's certificates and the provider's key pair in $run/pki"
"$here/pki.sh" "$run/pki" "broker.sandbox.local" "Sandbox Broker"

cloud_port=$(free_port); broker_port=$(free_port); printer_port=$(free_port); screen_port=$(free_port)
storage_port=$(free_port); camera_port=$(free_port)
broker_user=device-demo
broker_pass=$(head -c 12 /dev/urandom | base64 | tr -d '/+=')
console_pass=$(head -c 12 /dev/urandom | base64 | tr -d '/+=')

say "Starting the MQTT broker (mosquitto, TLS) on 127.0.0.1:$broker_port"
"$here/broker/start_broker.sh" "$run/broker" "$broker_port" "$run/pki/ca.pem" "$run/pki/broker.pem" \
  "$run/pki/broker.key" "$broker_user:$broker_pass" "console:$console_pass" >/dev/null

say "Starting the fake cloud API (HTTPS) on 127.0.0.1:$cloud_port"
"$build/tools/sandbox/cloud/fake_cloud" --cert "$run/pki/cloud.pem" --key "$run/pki/cloud.key" \
  --port "$cloud_port" --provider-pubkey "$run/pki/provider.pub" \
  --broker-host 127.0.0.1 --broker-port "$broker_port" \
  --broker-user "$broker_user" --broker-password "$broker_pass" \
  --bound-user "u-1001:demo-user" --storage "http://127.0.0.1:$storage_port" >"$run/logs/cloud.log" 2>&1 &
pids+=($!)
wait_port "$cloud_port"

say "Starting the object store (PUT of videos and screenshots) on 127.0.0.1:$storage_port"
"$build/tools/sandbox/storage/fake_storage" --port "$storage_port" >"$run/logs/storage.log" 2>&1 &
pids+=($!)
wait_port "$storage_port"

say "Starting the camera service (MJPEG stream and snapshots) on 127.0.0.1:$camera_port"
"$build/tools/sandbox/camera/fake_camera" --port "$camera_port" --size 640x360 >"$run/logs/camera.log" 2>&1 &
pids+=($!)
wait_port "$camera_port"

say "Starting the fake printer (Moonraker JSON-RPC) on 127.0.0.1:$printer_port; it plays a print"
printf 'G28\nG1 X10 Y10\n' >"$run/printer_files/demo_part.gcode"
"$build/tools/sandbox/printer/fake_printer" --port "$printer_port" --files "$run/printer_files" \
  --tick-ms 400 --layers 8 --play demo_part.gcode >"$run/logs/printer.log" 2>&1 &
pids+=($!)
wait_port "$printer_port"

say "Starting the fake screen UI on 127.0.0.1:$screen_port"
"$build/tools/sandbox/screen/fake_screen" "$screen_port" "Sandbox Printer" >"$run/logs/screen.log" 2>&1 &
pids+=($!)
wait_port "$screen_port"

cp "$build/app/hestavo_device_tarlo" "$run/bin/"
cat >"$run/agent.conf" <<CONF
SECRECT_KEY=$(head -c 24 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 32)
PROVIDER_PRIVATE_KEY=$(cat "$run/pki/provider.b64")
HESTAVO_URL=https://127.0.0.1:$cloud_port
HESTAVO_CA_FILE=$run/pki/ca.pem
MQTT_CA_FILE=$run/pki/ca.pem
MQTT_BROKER_CN=broker.sandbox.local
MQTT_BROKER_ORG=Sandbox Broker
ENABLE_UI=true
DEVICE_UI_HOST=127.0.0.1:$screen_port
MOONRAKER_URL=127.0.0.1:$printer_port
CONF
# Remote prints: downloads go to the sandbox's own folder, the feeder settings file lives there too.
printf '{"Auto_Replace_state":0,"Tessel_Kit_state":1,"Tessel_Kit_num":0,"Tessel_Kit_access":{}}' >"$run/precfg.json"
printf 'DOWNLOAD_DIR=%s\nFEEDER_SETTINGS_FILE=%s\n' "$run/downloads" "$run/precfg.json" >>"$run/agent.conf"
# Media: the camera fake, time-lapse frames and videos in the sandbox's folder.
printf 'CAMERA_URL=http://127.0.0.1:%s\nTIMELAPSE_FRAME_DIR=%s\nTIMELAPSE_VIDEO_DIR=%s\nTIMELAPSE_ENCODE_LIMIT=300\n' \
  "$camera_port" "$run/timelapse_frame" "$run/timelapse_video" >>"$run/agent.conf"
chmod 600 "$run/agent.conf"

start_agent() { # label
  "$run/bin/hestavo_device_tarlo" -c "$run/agent.conf" >"$run/logs/agent-$1.log" 2>&1 &
  agent_pid=$!
}
stop_agent() { kill -TERM "$agent_pid" 2>/dev/null || true; wait "$agent_pid" 2>/dev/null || true; agent_pid=""; }

say "First start: no credentials yet, so the device registers, connects and links to the screen"
start_agent first
wait_file "$run/bin/hestavo-release.dat" || echo "    (the credentials file did not appear)"
sleep 1
head -25 "$run/logs/agent-first.log" | show agent
sn=$(sed -n 's/.*mac addressHash: \(.*\)$/\1/p' "$run/logs/agent-first.log" | head -1)

say "The credentials file beside the executable (nonce, AES-256-GCM text, tag; mode 0600)"
ls -l "$run/bin/hestavo-release.dat" | sed 's/^/    /'

say "The cloud console sends commands and prints what the device reports for $seconds s"
commands=(
  '{"kind":"printer","data":{"ac":"state"}}'
  '{"kind":"printer","data":{"ac":"control","control":{"target":"part_fan","action":"speed","parms":[50],"sequence":1}}}'
  '{"kind":"printer","data":{"ac":"control","control":{"target":"toolhead","action":"move","parms":["Y",-5,1200],"sequence":2}}}'
  '{"kind":"printer_name","data":{"name":"Workshop printer"}}'
  '{"kind":"devInfo"}'
)
printf '%s\n' "${commands[@]}" | sed 's/^/    cloud → device | /'
printf '%s\n' "${commands[@]}" |
  CLOUD_CONSOLE_PASSWORD="$console_pass" "$build/tools/sandbox/console/cloud_console" --port "$broker_port" \
    --cafile "$run/pki/ca.pem" --user console --sn "$sn" --seconds "$seconds" - 2>&1 |
  python3 "$here/summarize_reports.py" | sed 's/^/    device → cloud | /'

say "A remote print: the console orders a file from the sandbox's download server (nginx)"
web_port=$(free_port)
mkdir -p "$run/web/files" "$run/web/tmp"
{ printf ';FLAVOR:Marlin\n;TIME:95\n;LAYER_COUNT:8\n'
  for i in $(seq 3000); do printf 'G1 X%d Y%d E0.05\n' $((i % 200)) $((i % 180)); done; } >"$run/web/files/remote_cube.gcode"
cat >"$run/web/nginx.conf" <<NGINX
daemon off; master_process off; pid $run/web/nginx.pid; error_log $run/logs/nginx.log warn;
events { worker_connections 64; }
http {
  access_log $run/logs/nginx.log;
  client_body_temp_path $run/web/tmp/body; proxy_temp_path $run/web/tmp/proxy;
  fastcgi_temp_path $run/web/tmp/fastcgi; uwsgi_temp_path $run/web/tmp/uwsgi; scgi_temp_path $run/web/tmp/scgi;
  server { listen 127.0.0.1:$web_port; location /files/ { alias $run/web/files/; } }
}
NGINX
/usr/sbin/nginx -e "$run/logs/nginx.log" -p "$run/web" -c "$run/web/nginx.conf" &
pids+=($!)
wait_port "$web_port"
sum=$(sha256sum "$run/web/files/remote_cube.gcode" | cut -d' ' -f1)
order='{"kind":"remotePrint","data":{"type":"url","url":"http://127.0.0.1:'$web_port'/files/remote_cube.gcode","checksum":"'$sum'","fileName":"remote_cube.gcode","sequence":9,"params":{"calibration":false,"t0":0}}}'
echo "$order" | sed 's/^/    cloud → device | /'
CLOUD_CONSOLE_PASSWORD="$console_pass" "$build/tools/sandbox/console/cloud_console" --port "$broker_port" \
    --cafile "$run/pki/ca.pem" --user console --sn "$sn" --seconds "$seconds" "$order" 2>&1 |
  python3 "$here/summarize_reports.py" | sed 's/^/    device → cloud | /'
grep -E 'Worker 1|Download complete|Checksum verified|server_files_upload Status|Remote Start Print|print config' \
  "$run/logs/agent-first.log" | show agent
echo "    the printer's copy: $(ls -l "$run/printer_files/remote_cube.gcode" 2>/dev/null || echo missing)"

say "The print's media: layer frames from the camera, the video made by ffmpeg, the history record"
for _ in $(seq 600); do
  grep -q 'upload print history success.' "$run/logs/agent-first.log" && break; sleep 0.1
done
grep -E 'Generating timelapse|Done! .*_timelapse.mp4|upload time-lapse video done|upload print history success|try read video' \
  "$run/logs/agent-first.log" | show agent
echo "    frames: $(ls "$run/timelapse_frame" 2>/dev/null | wc -l) in $run/timelapse_frame ($(ls "$run/timelapse_frame" 2>/dev/null | head -3 | tr '\n' ' ')...)"
for v in "$run"/timelapse_video/*.mp4; do
  [ -f "$v" ] && echo "    video: $(basename "$v"), $(ffprobe -v error -count_frames -select_streams v:0 \
    -show_entries stream=nb_read_frames,width,height -of csv=p=0 "$v") (width,height,frames)"
done
grep -E 'upload_history|upload_video_done' "$run/logs/cloud.log" | head -4 | show cloud
grep -E '^PUT /videos' "$run/logs/storage.log" | show storage

say "A screenshot: the console asks for a photo of the bed; it is turned by 180 degrees and put"
shot='{"kind":"printer","data":{"ac":"image"}}'
echo "$shot" | sed 's/^/    cloud → device | /'
CLOUD_CONSOLE_PASSWORD="$console_pass" "$build/tools/sandbox/console/cloud_console" --port "$broker_port" \
    --cafile "$run/pki/ca.pem" --user console --sn "$sn" --seconds 3 "$shot" >/dev/null 2>&1 || true
grep -E 'upload image statusCode|Error rotating|requestImageUrl|placeholder' "$run/logs/agent-first.log" | show agent
grep -E 'request_screenshot_url' "$run/logs/cloud.log" | head -2 | show cloud
grep -E '^PUT /screenshots' "$run/logs/storage.log" | show storage

say "What the screen UI received"
grep -E 'change_device_name|boot|check_' "$run/logs/screen.log" | head -8 | sed 's/^/    /'
stop_agent

say "Second start: the credentials file is loaded instead of registering"
start_agent second
sleep 4
stop_agent
grep -E 'credentials|SendDeviceRegist|Connected to broker|Subscribed' "$run/logs/agent-second.log" | show agent
regs=$(grep -c "answered device_register" "$run/logs/cloud.log" || true)
say "The fake cloud answered $regs registration(s) over both starts"

say "The connectivity library: the device logs in to the sandbox bridge, binds, answers an app"
gw_port=$(free_port); bridge_port=$(free_port); app_port=$(free_port); bind_port=$(free_port)
sdk="$build/tools/sandbox/bridge"
"$sdk/fake_sdk_cloud" --cert "$run/pki/cloud.pem" --key "$run/pki/cloud.key" --gateway-port "$gw_port" \
  --bridge-port "$bridge_port" --app-port "$app_port" --binding-port "$bind_port" >"$run/logs/sdk_cloud.log" 2>&1 &
pids+=($!)
wait_port "$gw_port"; wait_port "$app_port"
udid="SBOX$(printf 'A%.0s' $(seq 102))"
SABLO_DEVICE_SECRET=demo-device-secret SABLO_IDENTITY_KEYS=app-user:app-psk SABLO_ADMIN_PSK=admin-psk \
  "$sdk/sablo_sandbox_device" --gateway "127.0.0.1:$gw_port" --ca "$run/pki/ca.pem" --udid "$udid" \
  --pin 123456 --seconds 10 >"$run/logs/sablo_device.log" 2>&1 &
sablo_device_pid=$!
sleep 3
SABLO_APP_PSK=app-psk "$sdk/sablo_app_client" --app-port "$app_port" --udid "$udid" --identity app-user \
  --func getStatus 2>&1 | sed 's/^/    app → bridge → device | /' || true
wait "$sablo_device_pid" 2>/dev/null || true
sed 's/^/    device | /' "$run/logs/sablo_device.log" | head -8
grep -m2 "bridge login" "$run/logs/sdk_cloud.log" | sed 's/^/    sdk cloud | /' || true

say "A TCP tunnel over a peer-to-peer session: a local port reaches the printer's HTTP side"
relay_port=$(free_port); tunnel_port=$(free_port)
"$build/tools/sandbox/relay/hestavo_relay" --listen "127.0.0.1:$relay_port" >"$run/logs/relay.log" 2>&1 &
pids+=($!)
wait_port "$relay_port"
TUNNEL_SECRET=demo-tunnel-secret PELX_LAN_ADDR=127.0.0.1 "$build/tools/tunnel/hestavo_tunnel_device" \
  --udid DEMO-PRINTER --port "$printer_port" --relay "127.0.0.1:$relay_port" >"$run/logs/tunnel_device.log" 2>&1 &
pids+=($!)
sleep 1
TUNNEL_SECRET=demo-tunnel-secret "$build/tools/tunnel/hestavo_tunnel_agent" --udid DEMO-PRINTER \
  --map "$tunnel_port:$printer_port" --relay "127.0.0.1:$relay_port" >"$run/logs/tunnel_agent.log" 2>&1 &
pids+=($!)
wait_port "$tunnel_port"
echo "    device side serves port $printer_port; agent side maps 127.0.0.1:$tunnel_port to it"
curl -s -F "file=@$run/printer_files/demo_part.gcode;filename=through_tunnel.gcode" \
  "http://127.0.0.1:$tunnel_port/server/files/upload" | head -c 300 | sed 's/^/    printer answers through the tunnel | /'
echo
echo "    the printer's copy: $(ls -l "$run/printer_files/through_tunnel.gcode" 2>/dev/null || echo missing)"

# --- live view -------------------------------------------------------------------------------
say "Live view: the cloud asks for it; the device logs in to the SDK cloud, binds and streams the camera"
live="$run/live"; mkdir -p "$live/bin" "$live/viewer"
cp "$build/app/hestavo_device_tarlo" "$live/bin/"
printf '{"name":"Sandbox Printer","model":"demo"}' >"$live/bin/profile.txt"
live_pin=$(printf '%06d' $(( $(od -An -N4 -tu4 /dev/urandom) % 1000000 )))
printf 'sablo_pin_code:%s\nsablo_secret_id:%s\n' "$live_pin" "$(head -c 12 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 8)" \
  >"$live/disposable_params"
chmod 600 "$live/disposable_params"
live_gw=$(free_port); live_bridge=$(free_port); live_app=$(free_port); live_bind=$(free_port)
live_relay=$(free_port); viewer_port=${VIEWER_PORT:-$(free_port)}
"$build/tools/sandbox/bridge/fake_sdk_cloud" --cert "$run/pki/cloud.pem" --key "$run/pki/cloud.key" \
  --gateway-port "$live_gw" --bridge-port "$live_bridge" --app-port "$live_app" --binding-port "$live_bind" \
  --pin "$live_pin" >"$run/logs/live_sdk_cloud.log" 2>&1 &
pids+=($!)
"$build/tools/sandbox/relay/hestavo_relay" --listen "127.0.0.1:$live_relay" >"$run/logs/live_relay.log" 2>&1 &
pids+=($!)
wait_port "$live_gw"; wait_port "$live_relay"
(cd "$live" && YOTRA_GATEWAY_HOST="127.0.0.1:$live_gw" YOTRA_CA_BUNDLE="$run/pki/ca.pem" \
  PELX_RELAY="127.0.0.1:$live_relay" PELX_LAN_ADDR=127.0.0.1 \
  exec "$live/bin/hestavo_device_tarlo" -c "$run/agent.conf" >"$run/logs/agent-live.log" 2>&1) &
agent_pid=$!
# "live" needs the printer link (for the webcam list) as well as the cloud subscription.
for _ in $(seq 150); do
  grep -q 'Subscribed' "$run/logs/agent-live.log" && grep -q 'OnPrinterObjectsSubscribeResponse' "$run/logs/agent-live.log" && break
  sleep 0.1
done
live_udid="LIVE$(head -c 192 /dev/urandom | base64 | tr -dc 'A-Z0-9' | head -c 36)$(printf 'B%.0s' $(seq 66))"
live_cmd='{"kind":"printer","data":{"ac":"live","udid":"'$live_udid'","region":"us"}}'
echo "$live_cmd" | cut -c1-90 | sed 's/^/    cloud → device | /'
CLOUD_CONSOLE_PASSWORD="$console_pass" "$build/tools/sandbox/console/cloud_console" --port "$broker_port" \
    --cafile "$run/pki/ca.pem" --user console --sn "$sn" --seconds 8 "$live_cmd" 2>&1 |
  grep -E 'liveInfo|liveStopped' | sed -E 's/"pinCode":"[^"]*"/"pinCode":"…"/' | cut -c1-160 | sed 's/^/    device → cloud | /' || true
"$build/tools/sandbox/viewer/hestavo_viewer" --udid "$live_udid" --pin "$live_pin" --relay "127.0.0.1:$live_relay" \
  --http "$viewer_port" --save "$live/viewer" --seconds "${LIVE_SECONDS:-20}" >"$run/logs/viewer.log" 2>&1 &
viewer_pid=$!
pids+=($viewer_pid)
sleep 4
head -4 "$run/logs/viewer.log" | sed 's/^/    viewer | /'
say "Open http://127.0.0.1:$viewer_port/ in a browser to watch the printer camera live (for ${LIVE_SECONDS:-20} s)"
wait "$viewer_pid" 2>/dev/null || true
tail -2 "$run/logs/viewer.log" | sed 's/^/    viewer | /'
echo "    frames saved: $(ls "$live/viewer" | grep -c '\.jpg$') in $live/viewer"
CLOUD_CONSOLE_PASSWORD="$console_pass" "$build/tools/sandbox/console/cloud_console" --port "$broker_port" \
    --cafile "$run/pki/ca.pem" --user console --sn "$sn" --seconds 4 '{"kind":"printer","data":{"ac":"stopLive"}}' 2>&1 |
  grep -E 'liveStopped' | cut -c1-160 | sed 's/^/    device → cloud | /' || true
grep -E 'OnGetStartLiveCmd|Got YOTRA PIN|MJPEG streaming stopped' "$run/logs/agent-live.log" | cut -c1-140 | show agent
stop_agent
# --- end of live view --------------------------------------------------------------------------
echo "    logs: $run/logs/"
