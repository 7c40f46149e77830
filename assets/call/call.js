'use strict';
// The call page: the media of one call (microphone, camera, screen sharing, the peer connection)
// run here; the program does the signalling. Messages in both directions are JSON texts: the
// program calls window.__tolvicCall.onHostMessage(text), the page answers through
// window.__tolvicSend(text).
(function () {
  var pc = null;
  var isInitiator = false;
  var callMode = 'audio';
  var localStream = new MediaStream();
  var remoteStream = new MediaStream();
  var pendingCandidates = [];
  var hasRemoteDescription = false;
  var connectedSent = false;
  var closedSent = false;
  var disposed = false;
  var screenTrack = null;
  var cameraTrack = null;
  var audioEnabled = true;
  var mediaReady = Promise.resolve();
  var chain = Promise.resolve();

  var el = function (id) { return document.getElementById(id); };

  function send(message) {
    try {
      window.__tolvicSend(JSON.stringify(message));
    } catch (e) {
      console.error('[tolvic] cannot send', e && e.message);
    }
  }

  function setStatus(text) { el('status').textContent = text; }

  function fail(message) {
    if (disposed) return;
    send({ type: 'error', message: String(message) });
  }

  // Signals are handled one after another, in the order they came.
  function serially(work) {
    chain = chain.then(work).catch(function (e) { fail((e && e.message) || e); });
    return chain;
  }

  function audioTrack() { return localStream.getAudioTracks()[0] || null; }
  function videoTrack() { return screenTrack || cameraTrack; }

  function reportLocalMedia() {
    var audio = audioTrack();
    var video = videoTrack();
    el('microphone').setAttribute('aria-pressed', String(!!audio && audio.enabled));
    el('camera').setAttribute('aria-pressed', String(!!cameraTrack && cameraTrack.enabled));
    el('screen').setAttribute('aria-pressed', String(!!screenTrack));
    el('local').classList.toggle('hidden', !video);
    send({
      type: 'local-media-state-changed',
      state: {
        hasAudio: !!audio,
        hasVideo: !!video,
        isAudioEnabled: !!audio && audio.enabled,
        isVideoEnabled: !!video && video.enabled,
        isScreenSharing: !!screenTrack
      }
    });
  }

  function transceiverOf(kind) {
    if (!pc) return null;
    var all = pc.getTransceivers();
    for (var i = 0; i < all.length; i++) {
      var t = all[i];
      var k = (t.receiver && t.receiver.track && t.receiver.track.kind) || null;
      if (k === kind && !t.stopped) return t;
    }
    return null;
  }

  // Puts the current local tracks on the connection's senders (no renegotiation needed: an audio
  // and a video transceiver exist from the start).
  function attachLocalTracks() {
    var audio = transceiverOf('audio');
    var video = transceiverOf('video');
    var jobs = [];
    if (audio) {
      audio.direction = 'sendrecv';
      jobs.push(audio.sender.replaceTrack(audioTrack()));
    }
    if (video) {
      video.direction = 'sendrecv';
      jobs.push(video.sender.replaceTrack(videoTrack()));
    }
    return Promise.all(jobs);
  }

  function showLocalVideo() {
    var video = videoTrack();
    el('local').srcObject = video ? new MediaStream([video]) : null;
  }

  // Starts capture for `mode`; keeps what already runs. A device that cannot be opened leaves
  // that kind out rather than ending the call.
  function capture(mode) {
    var wantVideo = mode === 'video';
    var jobs = [];
    if (!audioTrack()) {
      jobs.push(navigator.mediaDevices.getUserMedia({ audio: true }).then(function (stream) {
        var track = stream.getAudioTracks()[0];
        track.enabled = audioEnabled;
        localStream.addTrack(track);
      }, function (e) { console.warn('[tolvic] no microphone', e && e.name); }));
    }
    if (wantVideo && !cameraTrack) {
      jobs.push(navigator.mediaDevices.getUserMedia({ video: true }).then(function (stream) {
        cameraTrack = stream.getVideoTracks()[0];
      }, function (e) { console.warn('[tolvic] no camera', e && e.name); }));
    }
    return Promise.all(jobs).then(function () {
      showLocalVideo();
      reportLocalMedia();
      return attachLocalTracks();
    });
  }

  function iceServers(rtc) {
    var servers = [];
    (rtc.stunUrls || []).forEach(function (url) { servers.push({ urls: url }); });
    if ((rtc.turnUrls || []).length) {
      servers.push({ urls: rtc.turnUrls, username: rtc.username || '', credential: rtc.password || '' });
    }
    return servers;
  }

  function watchConnection() {
    pc.onicecandidate = function (event) {
      if (!event.candidate) return;
      send({
        type: 'outbound-signal',
        signal: {
          type: 'candidate',
          candidate: {
            candidate: event.candidate.candidate,
            sdpMid: event.candidate.sdpMid,
            sdpMLineIndex: event.candidate.sdpMLineIndex
          }
        }
      });
    };
    pc.ontrack = function (event) {
      if (remoteStream.getTracks().indexOf(event.track) < 0) remoteStream.addTrack(event.track);
      var remote = el('remote');
      if (remote.srcObject !== remoteStream) remote.srcObject = remoteStream;
      remote.play().catch(function () {});
    };
    pc.onconnectionstatechange = function () {
      var state = pc.connectionState;
      if (state === 'connected' && !connectedSent) {
        connectedSent = true;
        setStatus('Connected');
        send({ type: 'connected' });
      } else if (state === 'failed') {
        setStatus('Connection failed');
        fail('The connection failed');
      } else if (state === 'closed' && !closedSent && !disposed) {
        closedSent = true;
        send({ type: 'closed' });
      } else if (state === 'disconnected') {
        setStatus('Reconnecting…');
      }
    };
  }

  function drainCandidates() {
    var waiting = pendingCandidates;
    pendingCandidates = [];
    return waiting.reduce(function (done, candidate) {
      return done.then(function () { return pc.addIceCandidate(candidate); });
    }, Promise.resolve());
  }

  function onInit(message) {
    if (pc) return;
    isInitiator = !!message.isInitiator;
    callMode = message.callMode === 'video' ? 'video' : 'audio';
    el('peer-name').textContent = message.peerName || '';
    pc = new RTCPeerConnection({ iceServers: iceServers(message.rtcData || {}) });
    watchConnection();
    if (isInitiator) {
      pc.addTransceiver('audio', { direction: 'sendrecv' });
      pc.addTransceiver('video', { direction: 'sendrecv' });
    }
    mediaReady = capture(callMode);
    if (isInitiator) {
      serially(function () {
        return mediaReady.then(function () { return pc.createOffer(); })
          .then(function (offer) { return pc.setLocalDescription(offer); })
          .then(function () {
            send({ type: 'outbound-signal', signal: { type: 'offer', sdp: pc.localDescription.sdp } });
          });
      });
    }
  }

  function onInboundSignal(signal) {
    if (!signal || !pc) return;
    if (signal.type === 'candidate') {
      var c = signal.candidate || {};
      var candidate = new RTCIceCandidate({ candidate: c.candidate, sdpMid: c.sdpMid, sdpMLineIndex: c.sdpMLineIndex });
      if (hasRemoteDescription) {
        serially(function () { return pc.addIceCandidate(candidate); });
      } else {
        pendingCandidates.push(candidate);
      }
      return;
    }
    if (signal.type === 'offer') {
      serially(function () {
        return pc.setRemoteDescription({ type: 'offer', sdp: signal.sdp })
          .then(function () { hasRemoteDescription = true; return mediaReady; })
          .then(function () { return attachLocalTracks(); })
          .then(function () { return pc.createAnswer(); })
          .then(function (answer) { return pc.setLocalDescription(answer); })
          .then(function () {
            send({ type: 'outbound-signal', signal: { type: 'answer', sdp: pc.localDescription.sdp } });
            return drainCandidates();
          });
      });
      return;
    }
    if (signal.type === 'answer') {
      serially(function () {
        return pc.setRemoteDescription({ type: 'answer', sdp: signal.sdp })
          .then(function () { hasRemoteDescription = true; return drainCandidates(); });
      });
    }
  }

  function onSetRemoteMedia(message) {
    var notes = [];
    if (message.audioEnabled === false) notes.push('Microphone off');
    if (message.videoEnabled === false) notes.push('Camera off');
    el('remote-media').textContent = notes.join(' · ');
    if (message.videoEnabled === true) el('remote').classList.remove('hidden');
    if (message.videoEnabled === false) el('remote').classList.add('hidden');
  }

  function ensureRemoteVideo() {
    var remote = el('remote');
    remote.classList.remove('hidden');
    if (remote.srcObject !== remoteStream) remote.srcObject = remoteStream;
    remote.play().catch(function () {});
  }

  function dispose() {
    if (disposed) return;
    disposed = true;
    localStream.getTracks().forEach(function (t) { t.stop(); });
    if (cameraTrack) cameraTrack.stop();
    if (screenTrack) screenTrack.stop();
    if (pc) pc.close();
    setStatus('Call ended');
  }

  window.__tolvicCall = {
    onHostMessage: function (text) {
      var message;
      try {
        message = JSON.parse(text);
      } catch (e) {
        return;
      }
      if (!message || typeof message !== 'object') return;
      switch (message.type) {
        case 'init': onInit(message); break;
        case 'inbound-signal': onInboundSignal(message.signal); break;
        case 'activate-media':
          mediaReady = capture(message.callMode === 'video' ? 'video' : 'audio');
          break;
        case 'ensure-remote-video': ensureRemoteVideo(); break;
        case 'set-remote-media': onSetRemoteMedia(message); break;
        case 'dispose': dispose(); break;
        default: break;
      }
    }
  };

  el('microphone').addEventListener('click', function () {
    var audio = audioTrack();
    if (!audio) return;
    audioEnabled = !audio.enabled;
    audio.enabled = audioEnabled;
    reportLocalMedia();
  });
  el('camera').addEventListener('click', function () {
    if (cameraTrack) {
      cameraTrack.stop();
      cameraTrack = null;
      showLocalVideo();
      reportLocalMedia();
      attachLocalTracks();
    } else {
      capture('video');
    }
  });
  el('screen').addEventListener('click', function () {
    if (screenTrack) {
      screenTrack.stop();
      screenTrack = null;
      showLocalVideo();
      reportLocalMedia();
      attachLocalTracks();
      return;
    }
    if (!navigator.mediaDevices.getDisplayMedia) return;
    navigator.mediaDevices.getDisplayMedia({ video: true }).then(function (stream) {
      screenTrack = stream.getVideoTracks()[0];
      screenTrack.onended = function () {
        screenTrack = null;
        showLocalVideo();
        reportLocalMedia();
        attachLocalTracks();
      };
      showLocalVideo();
      reportLocalMedia();
      attachLocalTracks();
    }, function (e) { console.warn('[tolvic] no screen sharing', e && e.name); });
  });
  el('end').addEventListener('click', function () { send({ type: 'end-call-pressed' }); });

  send({ type: 'ready' });
})();
