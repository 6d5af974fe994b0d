#!/usr/bin/env node
'use strict';
// The other participant of the room-client tests: the SFU vendor's official
// Node client. It joins a room, publishes a quiet tone, answers data packets
// and reports what it sees on standard output, one line each:
//   TOKEN <jwt>            an access token for the client under test
//   READY                  joined, tone published
//   JOINED <identity> / LEFT <identity>
//   DATA <identity> <topic> <text>
// Packets it answers: "ping" -> "echo:ping" (topic "echo");
// "big N" -> one packet of N bytes, then "after-big".
// Ends (leaving the room) on SIGTERM or when standard input closes.
//
//   node peer.js --url ws://127.0.0.1:PORT --room ROOM --identity ID --client IDENTITY
const path = require('node:path');
const fixtures = process.env.VELK_FIXTURES_MODULES || path.join(__dirname, '../../fixtures/node_modules');
const { Room, RoomEvent, AudioSource, AudioFrame, LocalAudioTrack, TrackPublishOptions, TrackSource, dispose } =
  require(path.join(fixtures, '@livekit/rtc-node'));
const { AccessToken } = require(path.join(fixtures, 'livekit-server-sdk'));

const args = {};
for (let i = 2; i + 1 < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
for (const need of ['url', 'room', 'identity', 'client']) {
  if (!args[need]) {
    process.stderr.write(`missing --${need}\n`);
    process.exit(2);
  }
}

function say(line) {
  process.stdout.write(`${line}\n`);
}

async function token(identity) {
  const t = new AccessToken('devkey', 'secret', { identity, ttl: '10m' });
  t.addGrant({ roomJoin: true, room: args.room, canPublish: true, canSubscribe: true, canPublishData: true });
  return t.toJwt();
}

let stopping = false;
const room = new Room();

async function main() {
  say(`TOKEN ${await token(args.client)}`);
  room.on(RoomEvent.ParticipantConnected, (p) => say(`JOINED ${p.identity}`));
  room.on(RoomEvent.ParticipantDisconnected, (p) => say(`LEFT ${p.identity}`));
  room.on(RoomEvent.DataReceived, async (payload, participant, _kind, topic) => {
    const text = Buffer.from(payload).toString('utf8');
    say(`DATA ${participant?.identity ?? '-'} ${topic || '-'} ${text}`);
    const send = (data, t) => room.localParticipant.publishData(Buffer.from(data), { reliable: true, topic: t });
    if (text === 'ping') await send('echo:ping', 'echo');
    const big = /^big (\d+)$/.exec(text);
    if (big) {
      await send('x'.repeat(Number(big[1])), 'big');
      await send('after-big', 'big');
    }
  });
  await room.connect(args.url, await token(args.identity), { autoSubscribe: true, dynacast: false });
  for (const p of room.remoteParticipants.values()) say(`JOINED ${p.identity}`);

  const source = new AudioSource(48000, 1);
  const track = LocalAudioTrack.createAudioTrack('tone', source);
  await room.localParticipant.publishTrack(track, new TrackPublishOptions({ source: TrackSource.SOURCE_MICROPHONE }));
  say('READY');
  let phase = 0;
  while (!stopping) {
    const frame = AudioFrame.create(48000, 1, 480);
    for (let i = 0; i < 480; i++) {
      frame.data[i] = Math.round(1000 * Math.sin(phase));
      phase += (2 * Math.PI * 440) / 48000;
    }
    await source.captureFrame(frame);
  }
}

async function stop() {
  if (stopping) return;
  stopping = true;
  await room.disconnect().catch(() => {});
  await dispose().catch(() => {});
  process.exit(0);
}

process.on('SIGTERM', stop);
process.stdin.on('end', stop);
process.stdin.resume();
main().catch((e) => {
  process.stderr.write(`peer failed: ${e.stack || e}\n`);
  process.exit(1);
});
