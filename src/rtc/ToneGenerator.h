#pragma once

#include <cstdint>
#include <vector>

namespace velk::rtc {

// The room client's "microphone": a quiet sine tone as 16-bit mono frames
// of 10 ms at 48 kHz. Never a capture device.
class ToneGenerator {
public:
    static constexpr int sampleRate = 48000;
    static constexpr int channels = 1;
    static constexpr int samplesPerFrame = sampleRate / 100;

    // `amplitude` is a fraction of full scale (0.03 is about -30 dBFS).
    explicit ToneGenerator(double frequencyHz = 440.0, double amplitude = 0.03);

    // The next 10 ms; successive frames continue the wave without a jump.
    std::vector<int16_t> nextFrame();

private:
    double m_step;
    double m_amplitude;
    double m_phase = 0.0;
};

} // namespace velk::rtc
