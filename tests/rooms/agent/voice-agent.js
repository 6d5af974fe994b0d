#!/usr/bin/env node
'use strict';
// The voice agent of the room probes' end-to-end tests, played by the SFU
// vendor's official Node client. It joins a room, publishes a quiet tone, and
// talks to the client over the data channel the way the product's agent does:
//   - "agent_ready" to each participant that joins;
//   - each "text_message" is answered with a "text_message_ack" that reports
//     the text clipped to 1200 characters;
//   - with VELK_TEST_AGENT_AVATAR=1, an "avatar_ready" with hosted room
//     credentials to each participant that joins.
// It reports on standard output, one line each:
//   TOKEN <jwt>      an access token for the client under test
//   READY            joined, tone published
//   JOINED <identity> / DATA <identity> <text>
// Ends (leaving the room) on SIGTERM or when standard input closes.
//
//   node voice-agent.js --url ws://127.0.0.1:PORT --room ROOM --identity ID --client IDENTITY
const path = require('node:path');
const fixtures = process.env.VELK_FIXTURES_MODULES || path.join(__dirname, '../../fixtures/node_modules');
const { Room, RoomEvent, AudioSource, AudioFrame, LocalAudioTrack, TrackPublishOptions, TrackSource, dispose } =
  require(path.join(fixtures, '@livekit/rtc-node'));
const { AccessToken } = require(path.join(fixtures, 'livekit-server-sdk'));

const CLIP = 1200;
const args = {};
for (let i = 2; i + 1 < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
for (const need of ['url', 'room', 'identity', 'client']) {
  if (!args[need]) {
    process.stderr.write(`missing --${need}\n`);
    process.exit(2);
  }
}
const avatar = process.env.VELK_TEST_AGENT_AVATAR === '1';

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

function send(message) {
  return room.localParticipant.publishData(Buffer.from(JSON.stringify(message)), { reliable: true });
}

async function greet(identity) {
  say(`JOINED ${identity}`);
  // Give the newcomer's data channel a moment to open.
  await new Promise((resolve) => setTimeout(resolve, 300));
  await send({ type: 'agent_ready' });
  if (avatar) {
    await send({ type: 'avatar_ready', mode: 'hosted', livekit_url: ` ${args.url} `, livekit_client_token: 'avatar-room-token-5c1d' });
  }
}

async function main() {
  say(`TOKEN ${await token(args.client)}`);
  room.on(RoomEvent.ParticipantConnected, (p) => greet(p.identity).catch(() => {}));
  room.on(RoomEvent.DataReceived, async (payload, participant) => {
    const text = Buffer.from(payload).toString('utf8');
    say(`DATA ${participant?.identity ?? '-'} ${text.length}`);
    let message;
    try {
      message = JSON.parse(text);
    } catch {
      return;
    }
    if (message && message.type === 'text_message' && typeof message.text === 'string') {
      const chars = [...message.text].length;
      await send({ type: 'text_message_ack', truncated: chars > CLIP, chars_in: chars, chars_out: Math.min(chars, CLIP) });
    }
  });
  await room.connect(args.url, await token(args.identity), { autoSubscribe: true, dynacast: false });
  for (const p of room.remoteParticipants.values()) greet(p.identity).catch(() => {});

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
  process.stderr.write(`agent failed: ${e.stack || e}\n`);
  process.exit(1);
});
