/*
 * Samples a sine wave frame by frame, keeping the phase in m_phase between calls.
 */
#include "ToneGenerator.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace velk::rtc {

// At 440 Hz the step is about 0.0576 radians per sample. The clamp keeps samples within 16 bits.
ToneGenerator::ToneGenerator(double frequencyHz, double amplitude)
    : m_step(2.0 * std::numbers::pi * frequencyHz / sampleRate), m_amplitude(std::clamp(amplitude, 0.0, 1.0))
{
}

std::vector<int16_t> ToneGenerator::nextFrame()
{
    std::vector<int16_t> frame(samplesPerFrame * channels);
    for (int i = 0; i < samplesPerFrame; ++i) {
        // An amplitude of 0.03 peaks at 983.
        frame[size_t(i)] = int16_t(std::lround(std::sin(m_phase) * m_amplitude * 32767.0));
        // Wrapping at a full turn keeps the phase small, so precision does not fade over long
        // runs.
        m_phase = std::fmod(m_phase + m_step, 2.0 * std::numbers::pi);
    }
    return frame;
}

} // namespace velk::rtc
