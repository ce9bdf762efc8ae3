// Fernpaste phone page: sends images, one at a time and in order, into the room whose code
// the computer shows. Works with the plain form when this script does not run. When the
// computer's link carries a room key ("#…k=KEY"), each image is sealed for the computer
// first (seal.js): the relay carries it without being able to read it.
'use strict';

(function () {
  var MAX_BYTES = 8 * 1024 * 1024; // the relay's image cap
  var MAX_SIDE = 4096;             // the computer scales to this anyway
  var FETCH_WAIT_MS = 20000;       // how long one image may wait for the computer to take it
  var SHARED = 'fernpaste-shared'; // where the service worker keeps what the share sheet sent

  var TEXTS = {
    zh: {
      lead: '把手机上的图片发到电脑的剪贴板。',
      code: '电脑上显示的配对码',
      pick: '选择图片（可多选）',
      camera: '拍照发送',
      send: '发送',
      other: 'English',
      chosen: '已选择 {n} 张图片',
      needCode: '请输入电脑上显示的 6 位配对码。',
      needFile: '请先选择图片。',
      queued: '排队中',
      scaling: '正在缩小图片…',
      sealing: '正在加密…',
      sealFailed: '无法加密这张图片，未发送。',
      uploading: '正在上传…',
      delivering: '已上传，等待电脑接收…',
      sent: '已发送',
      slow: '已上传到中继，电脑还没有取走；它连上后会收到。',
      offline: '电脑现在没有连接：图片已保存在房间里，电脑连接后会收到。',
      badCode: '配对码错误或已过期，请查看电脑上的新配对码。',
      tooLarge: '图片太大，无法发送。',
      notImage: '这不是图片。',
      busy: '中继繁忙，请稍后再试。',
      network: '网络连接失败，请检查网络后重试。',
      failed: '发送失败（{status}）。',
      skipped: '未发送。'
    },
    en: {
      lead: 'Send images from this phone to the computer\u2019s clipboard.',
      code: 'Pairing code shown on the computer',
      pick: 'Choose images',
      camera: 'Take a photo',
      send: 'Send',
      other: '中文',
      chosen: '{n} image(s) chosen',
      needCode: 'Enter the 6-digit code shown on the computer.',
      needFile: 'Choose an image first.',
      queued: 'Waiting',
      scaling: 'Scaling down\u2026',
      sealing: 'Encrypting\u2026',
      sealFailed: 'Could not encrypt this image; not sent.',
      uploading: 'Uploading\u2026',
      delivering: 'Uploaded, waiting for the computer\u2026',
      sent: 'Sent',
      slow: 'Uploaded to the relay; the computer has not taken it yet and will when it connects.',
      offline: 'The computer is not connected right now: the image is kept in the room and arrives when it connects.',
      badCode: 'Wrong or expired code: check the new code on the computer.',
      tooLarge: 'The image is too large to send.',
      notImage: 'This is not an image.',
      busy: 'The relay is busy; try again later.',
      network: 'Network error; check the connection and try again.',
      failed: 'Upload failed ({status}).',
      skipped: 'Not sent.'
    }
  };

  var form = document.getElementById('send');
  var codeInput = document.getElementById('code');
  var fileInput = document.getElementById('file');
  var cameraInput = document.getElementById('camera');
  var submit = document.getElementById('submit');
  var results = document.getElementById('results');
  var langButton = document.getElementById('lang');
  var lang = chooseLanguage();
  var busy = false;

  function chooseLanguage() {
    var stored = null;
    try { stored = localStorage.getItem('fp_lang'); } catch (e) { /* storage off */ }
    if (stored === 'zh' || stored === 'en') return stored;
    var wanted = (navigator.languages && navigator.languages[0]) || navigator.language || '';
    return /^en\b/i.test(wanted) ? 'en' : 'zh';
  }

  function text(key, values) {
    var s = TEXTS[lang][key];
    Object.keys(values || {}).forEach(function (k) { s = s.replace('{' + k + '}', values[k]); });
    return s;
  }

  function applyLanguage() {
    document.documentElement.lang = lang === 'zh' ? 'zh-CN' : 'en';
    Array.prototype.forEach.call(document.querySelectorAll('[data-text]'), function (el) {
      el.textContent = text(el.getAttribute('data-text'));
    });
    langButton.textContent = text('other');
    Array.prototype.forEach.call(results.children, function (row) { row.render(); });
  }

  // The room: /p/CODE names it and is remembered; otherwise the one remembered last.
  function rememberRoom(code) {
    try { localStorage.setItem('fp_room', code); } catch (e) { /* storage off */ }
    document.cookie = 'fp_room=' + code + '; Path=/; Max-Age=31536000; SameSite=Strict';
  }

  function rememberedRoom() {
    var stored = null;
    try { stored = localStorage.getItem('fp_room'); } catch (e) { /* storage off */ }
    if (stored && /^\d{6}$/.test(stored)) return stored;
    var match = /(?:^|;\s*)fp_room=(\d{6})(?:;|$)/.exec(document.cookie);
    return match ? match[1] : '';
  }

  function initialRoom() {
    var match = /^\/p\/(\d{6})\/?$/.exec(location.pathname);
    if (match) {
      rememberRoom(match[1]);
      return match[1];
    }
    return rememberedRoom();
  }

  // The room key from the link's fragment, which never reaches the relay: "k=" in
  // "#s=…&k=…". Kept with its room's code, for the next visit and the share sheet.
  function linkKey() {
    var match = /(?:^#|&)k=([A-Za-z0-9_-]{43})(?:&|$)/.exec(location.hash);
    return match ? match[1] : '';
  }

  function rememberKey(code, key) {
    if (!key) return;
    try { localStorage.setItem('fp_seal', code + ':' + key); } catch (e) { /* storage off */ }
  }

  // The key the computer made for room `code`, or '' when this page holds none for it.
  function keyFor(code) {
    var stored = null;
    try { stored = localStorage.getItem('fp_seal'); } catch (e) { /* storage off */ }
    var match = /^(\d{6}):([A-Za-z0-9_-]{43})$/.exec(stored || '');
    if (match && match[1] === code) return match[2];
    var page = /^\/p\/(\d{6})\/?$/.exec(location.pathname);
    return page && page[1] === code ? linkKey() : ''; // storage off: the link itself
  }

  var sealer = null;
  function loadSealer() {
    if (!sealer) sealer = import('/seal.js');
    return sealer;
  }

  // One row per image: its name, an upload bar and its result.
  function addRow(name) {
    var row = document.createElement('li');
    var title = document.createElement('div');
    var bar = document.createElement('progress');
    var state = document.createElement('div');
    title.className = 'name';
    title.textContent = name;
    state.className = 'state';
    bar.max = 1;
    bar.value = 0;
    row.appendChild(title);
    row.appendChild(bar);
    row.appendChild(state);
    row.key = 'queued';
    row.values = null;
    row.render = function () { state.textContent = text(row.key, row.values); };
    row.set = function (key, kind, values) {
      row.key = key;
      row.values = values || null;
      row.className = kind || 'waiting';
      row.render();
    };
    row.progress = function (fraction) {
      if (fraction === null) bar.removeAttribute('value');
      else bar.value = fraction;
    };
    row.done = function () { bar.hidden = true; };
    row.set('queued');
    results.appendChild(row);
    return row;
  }

  function decode(file) {
    if (typeof createImageBitmap !== 'function') return Promise.reject(new Error('no decoder'));
    return createImageBitmap(file, { imageOrientation: 'from-image' }).catch(function (error) {
      if (error && error.name === 'TypeError') return createImageBitmap(file);
      throw error;
    });
  }

  function toJpeg(canvas, quality) {
    return new Promise(function (resolve) { canvas.toBlob(resolve, 'image/jpeg', quality); });
  }

  // An image over the cap or the size the computer keeps is drawn upright at most
  // MAX_SIDE on its longer side and sent as JPEG; anything else goes as it is.
  function prepare(file, row, cap) {
    return decode(file).then(function (bitmap) {
      var longer = Math.max(bitmap.width, bitmap.height);
      if (file.size <= cap && longer <= MAX_SIDE) {
        if (bitmap.close) bitmap.close();
        return file;
      }
      row.set('scaling');
      var scale = Math.min(1, MAX_SIDE / longer);
      var canvas = document.createElement('canvas');
      canvas.width = Math.max(1, Math.round(bitmap.width * scale));
      canvas.height = Math.max(1, Math.round(bitmap.height * scale));
      var context = canvas.getContext('2d');
      context.imageSmoothingQuality = 'high';
      context.drawImage(bitmap, 0, 0, canvas.width, canvas.height);
      if (bitmap.close) bitmap.close();
      var qualities = [0.92, 0.85, 0.75];
      function attempt(i) {
        return toJpeg(canvas, qualities[i]).then(function (blob) {
          if (blob && blob.size > cap && i + 1 < qualities.length) return attempt(i + 1);
          return blob || file;
        });
      }
      return attempt(0);
    }, function () {
      return file; // a type this browser cannot draw: the relay judges it
    });
  }

  // The image sealed for the room's computer, as the blob to upload. The relay cannot judge
  // what it cannot read, so the page refuses here what it would refuse.
  function sealed(code, key, blob, cap, row) {
    if (blob.size > cap) return Promise.reject(new Error('tooLarge'));
    return Promise.all([loadSealer(), blob.arrayBuffer()]).then(function (loaded) {
      var seal = loaded[0];
      var bytes = new Uint8Array(loaded[1]);
      if (!seal.looksLikeImage(bytes)) throw new Error('notImage');
      row.set('sealing');
      var type = /^[\x21-\x7e]{1,55}$/.test(blob.type) ? blob.type : 'application/octet-stream';
      return seal.seal(seal.keyFromText(key), code, bytes, type)
        .then(function (sealedBytes) { return new Blob([sealedBytes], { type: seal.SEALED_TYPE }); });
    });
  }

  function upload(code, blob, row) {
    return new Promise(function (resolve) {
      var xhr = new XMLHttpRequest();
      xhr.open('POST', '/api/room/' + code + '/upload');
      xhr.setRequestHeader('Content-Type', blob.type || 'application/octet-stream');
      xhr.upload.onprogress = function (event) {
        row.progress(event.lengthComputable ? event.loaded / event.total : null);
      };
      xhr.onload = function () {
        var body = null;
        try { body = JSON.parse(xhr.responseText); } catch (e) { /* not JSON */ }
        resolve({ status: xhr.status, body: body });
      };
      xhr.onerror = xhr.ontimeout = function () { resolve({ status: 0, body: null }); };
      xhr.send(blob);
    });
  }

  function sleep(ms) { return new Promise(function (resolve) { setTimeout(resolve, ms); }); }

  // The computer fetches only the room's latest image, so the next one waits until it has
  // taken this one (or stops listening, or the wait runs out).
  function waitForFetch(code, at) {
    var deadline = Date.now() + FETCH_WAIT_MS;
    function check() {
      return fetch('/api/room/' + code + '/status', { cache: 'no-store' })
        .then(function (response) { return response.ok ? response.json() : null; })
        .catch(function () { return null; })
        .then(function (status) {
          if (status && status.fetchedAt >= at) return 'sent';
          if (status && !status.listening) return 'offline';
          if (Date.now() >= deadline) return 'slow';
          return sleep(250).then(check);
        });
    }
    return check();
  }

  function failure(status) {
    if (status === 404) return { key: 'badCode', stop: true };
    if (status === 413) return { key: 'tooLarge', stop: false };
    if (status === 415) return { key: 'notImage', stop: false };
    if (status === 429 || status === 503 || status === 507) return { key: 'busy', stop: true };
    if (status === 0) return { key: 'network', stop: true };
    return { key: 'failed', stop: false, values: { status: 'HTTP ' + status } };
  }

  function sendOne(code, file, row) {
    if (file.type && !/^image\//.test(file.type)) {
      row.done();
      row.set('notImage', 'failed');
      return Promise.resolve(true);
    }
    var key = keyFor(code);
    // Sealing adds a little: the sealed payload must still fit the relay's cap.
    var ready = key ? loadSealer().then(function (seal) {
      var cap = seal.largestSealable(MAX_BYTES, code.length);
      return prepare(file, row, cap).then(function (blob) { return sealed(code, key, blob, cap, row); });
    }) : prepare(file, row, MAX_BYTES);
    return ready.then(function (blob) {
      row.set('uploading');
      return upload(code, blob, row);
    }).then(function (answer) {
      row.progress(1);
      if (answer.status !== 201) {
        var why = failure(answer.status);
        row.done();
        row.set(why.key, 'failed', why.values);
        return !why.stop;
      }
      if (!answer.body || answer.body.listening !== true) {
        row.done();
        // An older relay says nothing about listening: then uploaded is all we know.
        row.set(answer.body && answer.body.listening === false ? 'offline' : 'sent',
          answer.body && answer.body.listening === false ? 'waiting' : 'sent');
        return true;
      }
      row.set('delivering');
      return waitForFetch(code, answer.body.at).then(function (result) {
        row.done();
        row.set(result, result === 'sent' ? 'sent' : 'waiting');
        return true;
      });
    }, function (error) {
      // Not sealed: this image is not sent at all, never sent readable instead.
      row.done();
      var why = error && (error.message === 'tooLarge' || error.message === 'notImage');
      row.set(why ? error.message : 'sealFailed', 'failed');
      return true;
    });
  }

  function sendAll(code, files) {
    busy = true;
    submit.disabled = true;
    results.textContent = '';
    var rows = files.map(function (file) { return addRow(file.name || 'image'); });
    var chain = Promise.resolve(true);
    files.forEach(function (file, i) {
      chain = chain.then(function (goOn) {
        if (!goOn) {
          rows[i].done();
          rows[i].set('skipped', 'failed');
          return false;
        }
        return sendOne(code, file, rows[i]);
      });
    });
    return chain.then(function () {
      busy = false;
      submit.disabled = false;
      fileInput.value = '';
      cameraInput.value = '';
      showChosen();
    });
  }

  function showChosen() {
    var n = fileInput.files ? fileInput.files.length : 0;
    var label = document.querySelector('label[for="file"]');
    label.textContent = n ? text('chosen', { n: n }) : text('pick');
  }

  function message(key) {
    results.textContent = '';
    var row = addRow('');
    row.done();
    row.set(key, 'failed');
  }

  document.documentElement.className = 'js';
  fileInput.multiple = true;
  fileInput.required = false;
  langButton.hidden = false;
  document.querySelector('label[for="camera"]').hidden = false;
  codeInput.value = /^\d{6}$/.test(codeInput.value) ? codeInput.value : initialRoom();
  if (/^\d{6}$/.test(codeInput.value)) rememberRoom(codeInput.value);
  var pageRoom = /^\/p\/(\d{6})\/?$/.exec(location.pathname);
  if (pageRoom) rememberKey(pageRoom[1], linkKey());
  applyLanguage();

  langButton.addEventListener('click', function () {
    lang = lang === 'zh' ? 'en' : 'zh';
    try { localStorage.setItem('fp_lang', lang); } catch (e) { /* storage off */ }
    applyLanguage();
    showChosen();
  });
  fileInput.addEventListener('change', showChosen);
  cameraInput.addEventListener('change', function () {
    if (cameraInput.files && cameraInput.files.length && !busy) {
      submitFiles(Array.prototype.slice.call(fileInput.files || []).concat([cameraInput.files[0]]));
    }
  });

  function submitFiles(files) {
    var code = codeInput.value.trim();
    if (!/^\d{6}$/.test(code)) { message('needCode'); codeInput.focus(); return; }
    if (!files.length) { message('needFile'); return; }
    rememberRoom(code);
    sendAll(code, files);
  }

  form.addEventListener('submit', function (event) {
    event.preventDefault();
    if (busy) return;
    var files = Array.prototype.slice.call(fileInput.files || []);
    if (cameraInput.files && cameraInput.files.length) files = files.concat([cameraInput.files[0]]);
    submitFiles(files);
  });

  // What the share sheet sent: the service worker kept it and opened this page to seal and
  // send it. It goes to the remembered room; without one it waits in the form for a code.
  function takeShared() {
    if (!/[?&]shared=1(?:&|$)/.test(location.search) || typeof caches === 'undefined') return;
    history.replaceState(null, '', location.pathname);
    caches.open(SHARED).then(function (cache) {
      return cache.keys().then(function (requests) {
        requests.sort(function (a, b) {
          return Number(a.url.split('/').pop()) - Number(b.url.split('/').pop());
        });
        return Promise.all(requests.map(function (request) {
          return cache.match(request).then(function (response) {
            var name = decodeURIComponent(response.headers.get('X-File-Name') || 'image');
            return response.blob().then(function (blob) {
              return cache.delete(request).then(function () {
                return new File([blob], name, { type: blob.type });
              });
            });
          });
        }));
      });
    }).then(function (files) {
      if (!files.length) return;
      try {
        var chosen = new DataTransfer();
        files.forEach(function (file) { chosen.items.add(file); });
        fileInput.files = chosen.files;
        showChosen();
      } catch (e) { /* an older browser: the files go only to the remembered room */ }
      if (/^\d{6}$/.test(codeInput.value)) submitFiles(files);
      else message('needCode');
    }).catch(function () { /* nothing kept */ });
  }
  takeShared();

  if ('serviceWorker' in navigator) {
    navigator.serviceWorker.register('/sw.js', { scope: '/' }).catch(function () { /* not installable here */ });
  }
})();
