// The voice capture processor, run on the web view's audio thread: the microphone's first channel as
// frames of `frameSize` little-endian 16-bit samples, each posted with its peak and RMS level. Served
// as /voice-capture-worklet.js from the app's own origin.
/* global AudioWorkletProcessor, registerProcessor */

class VoiceCaptureProcessor extends AudioWorkletProcessor {
  constructor(options) {
    super();
    const size = options && options.processorOptions ? options.processorOptions.frameSize : undefined;
    this.frameSize = Number.isInteger(size) && size > 0 ? size : 1600;
    this.buffer = new Int16Array(this.frameSize);
    this.fill = 0;
    this.peak = 0;
    this.sumSquares = 0;
  }

  process(inputs) {
    const input = inputs[0];
    const channel = input && input[0];
    if (!channel) return true; // not connected yet: stay alive
    for (let i = 0; i < channel.length; i += 1) {
      let sample = channel[i];
      if (!(sample >= -1))
        sample = sample !== sample ? 0 : -1; // NaN is silence
      else if (sample > 1) sample = 1;
      const magnitude = Math.abs(sample);
      if (magnitude > this.peak) this.peak = magnitude;
      this.sumSquares += sample * sample;
      // -1 maps to -32768 and +1 to 32767: the 16-bit range is asymmetric.
      this.buffer[this.fill] = Math.trunc(sample < 0 ? sample * 32768 : sample * 32767);
      this.fill += 1;
      if (this.fill === this.frameSize) {
        const frame = this.buffer.slice(0);
        this.port.postMessage({ pcm: frame.buffer, peak: this.peak, rms: Math.sqrt(this.sumSquares / this.frameSize) }, [frame.buffer]);
        this.fill = 0;
        this.peak = 0;
        this.sumSquares = 0;
      }
    }
    return true;
  }
}

registerProcessor("voice-capture", VoiceCaptureProcessor);
