// zel-sim-galil motion: trapezoidal point-to-point profiles, stops and
// aborts, limit switches, servo following error, vector sequences along
// lines and arcs, and the controller-program routines that run beside them
// (shutter sweep, watchdog).  Integrated in steps of kStepSeconds.
#include <algorithm>
#include <cmath>

#include "sim_galil.h"

namespace galil_sim {

namespace {

// Advances the simulated controller through time in fixed steps, and starts and stops the motions
// that this stepping carries out. Each step moves every axis, then the vector sequence, then the
// program threads. Point moves get their speed from next_speed. A stop slows the axis at its
// deceleration and keeps a pending stop code, which becomes the stop code once the axis is at
// rest. begin and begin_vector check every condition before they change any state, and
// begin_vector turns segments into pieces so that step_vector can map distance travelled to a
// position. stop_axis, abort_all and reset change the same axis, vector and thread state that the
// stepping reads.
constexpr double kPi = 3.14159265358979323846;
// Longest stretch of simulated time caught up in one call; a process that
// was stopped for longer jumps instead of replaying every step.
constexpr double kMaxCatchUpSeconds = 5.0;

// A setting of zero or less becomes 1.0, so a rate never comes out as zero and the braking
// distance never divides by zero.
double positive(long value) { return value > 0 ? static_cast<double>(value) : 1.0; }

// Next profile speed towards `cruise` with the braking distance respected.
double next_speed(double speed, double remaining, double cruise, double accel, double decel, double dt) {
    // Braking distance is v²/(2·decel); for example, speed 1000 with decel 10000 gives 50.
    const double brake = speed * speed / (2.0 * decel);
    // Inside the braking distance the speed follows sqrt(2·decel·remaining), but never drops below
    // one step's decrement, so a move with 0 remaining still covers distance and reaches its
    // target.
    if (remaining <= brake) return std::max(std::sqrt(2.0 * decel * remaining), decel * dt);
    // If the cruise speed is below the current speed, the axis slows down to it instead of
    // jumping.
    if (speed > cruise) return std::max(cruise, speed - decel * dt);
    return std::min(speed + accel * dt, cruise);
}

}  // namespace

// Servo axes report their lagging actual position and steppers report the commanded one, each
// shifted by encoder_offset before rounding.
long Axis::tp() const { return std::lround((is_stepper() ? position : actual) + encoder_offset); }
long Axis::td() const { return std::lround(position); }
long Axis::rp() const { return std::lround(position); }

// The controller counts as busy while a servo is still settling (actual more than 1e-9 from
// position) or while any program thread runs, even when no motion is commanded.
bool Controller::busy() const {
    if (vector_.running) return true;
    for (const auto& axis : axes_)
        if (axis.moving() || (!axis.is_stepper() && std::fabs(axis.actual - axis.position) > 1e-9)) return true;
    for (const auto& thread : threads_)
        if (thread.routine != ProgramThread::Routine::none) return true;
    return false;
}

void Controller::advance(double seconds) {
    // The first call only sets the clock, because there is no earlier time to measure from.
    if (!started_) {
        started_ = true;
        now_ = seconds;
        return;
    }
    // For example, with now_ at 0 and seconds at 12, now_ jumps to 7, so only 5 seconds are
    // stepped.
    if (seconds - now_ > kMaxCatchUpSeconds) now_ = seconds - kMaxCatchUpSeconds;
    while (now_ < seconds) {
        // The last step is shortened so that now_ lands exactly on seconds.
        const double dt = std::min(kStepSeconds, seconds - now_);
        step(dt);
        now_ += dt;
    }
}

void Controller::step(double dt) {
    // Axes step first so that step_vector can overwrite the positions of the axes in the sequence,
    // and the programs then see this step's final positions.
    for (int i = 0; i < kAxisCount; ++i) step_axis(i, dt);
    step_vector(dt);
    step_programs();
}

void Controller::step_axis(int index, double dt) {
    Axis& a = axes_[index];
    const double decel = positive(a.dc);
    if (a.mode == Axis::Mode::point) {
        // A limit in the direction of travel does not halt the axis at once: the mode changes to
        // stopping, so the branch below starts braking in this same step.
        if ((a.direction > 0 && a.forward_limit) || (a.direction < 0 && a.reverse_limit)) {
            a.mode = Axis::Mode::stopping;
            a.pending_stop_code = a.direction > 0 ? kStopForwardLimit : kStopReverseLimit;
        } else {
            const double remaining = std::fabs(a.target - a.position);
            a.speed = next_speed(a.speed, remaining, positive(a.sp), positive(a.ac), decel, dt);
            const double distance = a.speed * dt;
            // The step that would reach or pass the target lands on it exactly, so the axis never
            // overshoots.
            if (distance >= remaining) {
                a.position = a.target;
                a.speed = 0;
                a.mode = Axis::Mode::idle;
                a.stop_code = kStopAtTarget;
            } else {
                a.position += a.direction * distance;
            }
        }
    }
    if (a.mode == Axis::Mode::stopping) {
        a.speed = std::max(0.0, a.speed - decel * dt);
        a.position += a.direction * a.speed * dt;
        // The target is set to the point of rest, so a later begin with no letters does not pick
        // this axis up again.
        if (a.speed <= 0) {
            a.mode = Axis::Mode::idle;
            a.stop_code = a.pending_stop_code;
            a.target = a.position;
        }
    }
    // A servo with its motor off keeps its actual position frozen.
    if (a.is_stepper() || !a.motor_on) {
        if (a.is_stepper()) a.actual = a.position;
    } else {
        // First-order lag: each step the gap shrinks by the factor exp(-dt/kServoLagSeconds), for
        // example to about 37% when dt equals the lag.
        a.actual += (a.position - a.actual) * (1.0 - std::exp(-dt / kServoLagSeconds));
        // Snapping within half a count ends the exponential tail, so busy can turn false.
        if (std::fabs(a.position - a.actual) < 0.5) a.actual = a.position;
    }
}

// Subtracts each piece's length until s falls inside a piece. The last piece takes any overshoot,
// clamped to its end point, and a piece of zero length yields its end point. With no pieces the
// start point is returned.
void Controller::vector_point(double s, double* p1, double* p2) const {
    for (const Piece& piece : vector_.pieces) {
        if (s <= piece.length || &piece == &vector_.pieces.back()) {
            const double f = piece.length > 0 ? std::clamp(s / piece.length, 0.0, 1.0) : 1.0;
            if (piece.arc) {
                const double angle = piece.angle0 + f * piece.travel;
                *p1 = piece.cx + piece.radius * std::cos(angle);
                *p2 = piece.cy + piece.radius * std::sin(angle);
            } else {
                *p1 = piece.x0 + f * (piece.x1 - piece.x0);
                *p2 = piece.y0 + f * (piece.y1 - piece.y0);
            }
            return;
        }
        s -= piece.length;
    }
    *p1 = vector_.start1;
    *p2 = vector_.start2;
}

void Controller::step_vector(double dt) {
    Vector& v = vector_;
    if (!v.running) return;
    const double remaining = v.length - v.travelled;
    // While stopping, the remaining path is ignored. If the vector coasts past the end,
    // vector_point clamps it to the final point.
    if (v.stopping) {
        v.speed = std::max(0.0, v.speed - positive(v.vd) * dt);
    } else {
        v.speed = next_speed(v.speed, remaining, positive(v.vs), positive(v.va), positive(v.vd), dt);
    }
    const double distance = v.speed * dt;
    // A code of -1 means the sequence continues after this step.
    int code = -1;
    if (!v.stopping && distance >= remaining) {
        v.travelled = v.length;
        code = kStopVectorEnd;
    } else {
        v.travelled += distance;
        if (v.stopping && v.speed <= 0) code = v.pending_stop_code;
    }
    double p1 = 0, p2 = 0;
    vector_point(v.travelled, &p1, &p2);
    const int participants[2] = {v.axis1, v.axis2};
    const double points[2] = {p1, p2};
    for (int k = 0; k < 2; ++k) {
        if (participants[k] < 0) continue;
        Axis& a = axes_[participants[k]];
        const double before = a.position;
        // Each axis in the sequence is placed directly on the path point, and its target follows
        // it so that no point move is left pending.
        a.position = points[k];
        a.target = a.position;
        if (a.is_stepper()) a.actual = a.position;
        // Moving into an active limit requests a decelerating stop of the whole vector, with the
        // code for that direction. Only the first request counts.
        if (!v.stopping && ((a.position > before && a.forward_limit) || (a.position < before && a.reverse_limit))) {
            v.stopping = true;
            v.pending_stop_code = a.position > before ? kStopForwardLimit : kStopReverseLimit;
        }
    }
    // Finishing or coming to rest frees both axes of the sequence together, with the same stop
    // code.
    if (code >= 0) {
        v.running = false;
        v.stopping = false;
        v.speed = 0;
        for (int k = 0; k < 2; ++k) {
            if (participants[k] < 0) continue;
            Axis& a = axes_[participants[k]];
            a.mode = Axis::Mode::idle;
            a.stop_code = code;
            a.speed = 0;
        }
    }
}

void Controller::step_programs() {
    for (ProgramThread& t : threads_) {
        switch (t.routine) {
            case ProgramThread::Routine::none:
                break;
            case ProgramThread::Routine::watchdog: {
                // The watchdog only checks once every watchdog_period.
                if (now_ < t.next_check) break;
                const double kick = variables_.count("Kick") ? variables_["Kick"] : 0.0;
                // If Kick (0 when missing) has not changed since the last check, the timeout is
                // reported and all outputs are cleared only once, until Kick changes again.
                if (kick == t.last_kick) {
                    if (!t.reported) {
                        send_unsolicited("dtoh_watchdog_timeout");
                        shut_all();
                        t.reported = true;
                    }
                } else {
                    t.reported = false;
                }
                t.last_kick = kick;
                t.next_check = now_ + watchdog_period;
                break;
            }
            case ProgramThread::Routine::shutter_forward:
            case ProgramThread::Routine::shutter_reverse: {
                const bool forward = t.routine == ProgramThread::Routine::shutter_forward;
                const Axis& a = axes_[t.axis];
                const double p = a.position;
                const bool stop_requested = variables_.count("StopOsc") && variables_["StopOsc"] != 0;
                // The sweep is over when asked to stop or when the axis rests
                // again after it moved (stopped, aborted, limit).
                const bool ended = stop_requested || (t.phase > 0 && !a.moving());
                // Clears the shutter output only if it was opened and front is a valid output (1
                // to kOutputCount), then resets the thread, which ends the routine.
                auto close = [&] {
                    if (t.open && t.drive_shutter && t.front >= 1 && t.front <= kOutputCount) {
                        outputs_[t.front] = false;
                        send_unsolicited("dtoh_shutter_closed " + std::to_string(t.front));
                    }
                    t = ProgramThread{};
                };
                if (ended) {
                    close();
                    break;
                }
                // Phase 0 waits for the run-up to carry the axis more than 0.5 past the start, on
                // the side away from the sweep. Phase 1 waits for the axis to reach the start
                // again and opens the shutter. Phase 2 closes the shutter at osc_end.
                if (t.phase == 0) {
                    // Wait for the run-up, which takes the axis back before the sweep.
                    if (forward ? p < t.osc_start - 0.5 : p > t.osc_start + 0.5) t.phase = 1;
                } else if (t.phase == 1) {
                    if (forward ? p >= t.osc_start : p <= t.osc_start) {
                        t.phase = 2;
                        t.open = true;
                        if (t.drive_shutter && t.front >= 1 && t.front <= kOutputCount) {
                            outputs_[t.front] = true;
                            send_unsolicited("dtoh_shutter_open " + std::to_string(t.front));
                        }
                    }
                } else if (forward ? p >= t.osc_end : p <= t.osc_end) {
                    close();
                }
                break;
            }
        }
    }
}

// Axes that are not moving are ignored.
void Controller::stop_axis(int index, int code, bool at_once) {
    Axis& a = axes_[index];
    if (!a.moving()) return;
    // Stopping either axis of the sequence stops the whole vector. A stop at once frees both axes
    // immediately, and a gentle stop keeps the code of the first request.
    if (a.mode == Axis::Mode::vector) {
        if (at_once) {
            vector_.running = false;
            vector_.stopping = false;
            for (int participant : {vector_.axis1, vector_.axis2}) {
                if (participant < 0) continue;
                Axis& p = axes_[participant];
                p.mode = Axis::Mode::idle;
                p.stop_code = code;
                p.speed = 0;
                p.target = p.position;
            }
        } else if (!vector_.stopping) {
            vector_.stopping = true;
            vector_.pending_stop_code = code;
        }
        return;
    }
    // A gentle stop only affects point moves. An axis that is already stopping keeps its earlier
    // pending code.
    if (at_once) {
        a.mode = Axis::Mode::idle;
        a.speed = 0;
        a.stop_code = code;
        a.target = a.position;
    } else if (a.mode == Axis::Mode::point) {
        a.mode = Axis::Mode::stopping;
        a.pending_stop_code = code;
    }
}

void Controller::abort_all(bool programs) {
    // Every moving axis halts at once with the abort code. Program threads are reset only when
    // programs is true.
    for (int i = 0; i < kAxisCount; ++i) stop_axis(i, kStopByAbort, true);
    if (programs)
        for (ProgramThread& t : threads_) t = ProgramThread{};
}

void Controller::shut_all() {
    // Outputs are indexed from 1, and this clears bits 1 through 8.
    for (int bit = 1; bit <= 8; ++bit) outputs_[bit] = false;
}

void Controller::reset() {
    for (Axis& a : axes_) {
        // The limit switch states survive the reset, and everything else on the axis returns to
        // its defaults.
        const bool forward = a.forward_limit, reverse = a.reverse_limit;
        a = Axis{};
        a.forward_limit = forward;
        a.reverse_limit = reverse;
    }
    outputs_.fill(false);
    for (ProgramThread& t : threads_) t = ProgramThread{};
    variables_.clear();
    vector_ = Vector{};
    last_error_ = 0;
}

std::string Controller::begin_vector() {
    Vector& v = vector_;
    if (v.running) return fail(kErrWhileMoving);
    // A sequence needs a first axis, at least one segment, and an ended definition.
    if (v.axis1 < 0 || v.segments.empty() || !v.ended) return fail(kErrBadVector);
    const int participants[2] = {v.axis1, v.axis2};
    for (int participant : participants) {
        if (participant < 0) continue;
        if (axes_[participant].moving()) return fail(kErrWhileMoving);
        if (!axes_[participant].motor_on) return fail(kErrMotorOff);
    }
    v.start1 = axes_[v.axis1].position;
    v.start2 = v.axis2 >= 0 ? axes_[v.axis2].position : 0.0;
    // In an absolute definition, line end points are measured from 0. Otherwise they are measured
    // from where the axes stand now.
    v.origin1 = v.defined_absolute ? 0.0 : v.start1;
    v.origin2 = v.defined_absolute ? 0.0 : v.start2;
    v.pieces.clear();
    double x = v.start1, y = v.start2;
    v.length = 0;
    for (const Segment& s : v.segments) {
        Piece piece;
        piece.arc = s.arc;
        piece.x0 = x;
        piece.y0 = y;
        if (s.arc) {
            piece.radius = std::fabs(s.radius);
            piece.angle0 = s.start_deg * kPi / 180.0;
            piece.travel = s.travel_deg * kPi / 180.0;
            // The centre is placed so that the current point lies at angle0 on the circle. For
            // example, from (0,0) with radius 100, start 0° and travel 90°, the centre is
            // (-100,0), the end is (-100,100) and the length is about 157.1.
            piece.cx = x - piece.radius * std::cos(piece.angle0);
            piece.cy = y - piece.radius * std::sin(piece.angle0);
            piece.x1 = piece.cx + piece.radius * std::cos(piece.angle0 + piece.travel);
            piece.y1 = piece.cy + piece.radius * std::sin(piece.angle0 + piece.travel);
            piece.length = piece.radius * std::fabs(piece.travel);
        } else {
            piece.x1 = v.origin1 + s.a;
            piece.y1 = v.origin2 + s.b;
            piece.length = std::hypot(piece.x1 - x, piece.y1 - y);
        }
        x = piece.x1;
        y = piece.y1;
        v.length += piece.length;
        v.pieces.push_back(piece);
    }
    // A limit switch that is active in the direction an axis must go refuses the begin.
    const double ends[2] = {x, y};
    // Only the net displacement from start to end is checked against the limits, not any point
    // along the way.
    for (int k = 0; k < 2; ++k) {
        if (participants[k] < 0) continue;
        const Axis& a = axes_[participants[k]];
        const double travel = ends[k] - a.position;
        if ((travel > 0 && a.forward_limit) || (travel < 0 && a.reverse_limit)) {
            // The segments are kept after this failure, so the same definition can be begun again.
            v.pieces.clear();
            return fail(kErrLimitSwitch);
        }
    }
    // The definition is used up: the next sequence is defined afresh.
    v.segments.clear();
    v.ended = false;
    v.defined_absolute = false;
    v.travelled = 0;
    v.speed = 0;
    v.stopping = false;
    v.running = true;
    for (int participant : participants) {
        if (participant < 0) continue;
        axes_[participant].mode = Axis::Mode::vector;
        axes_[participant].stop_code = kStopVectorRunning;
    }
    // A sequence of zero length finishes at once with the vector-end code.
    if (v.length <= 0) step_vector(0);
    return ":";
}

std::string Controller::begin(std::string_view letters) {
    std::vector<int> chosen;
    // With no letters, every axis whose target differs from its position is started.
    if (letters.empty()) {
        for (int i = 0; i < kAxisCount; ++i)
            if (axes_[i].target != axes_[i].position) chosen.push_back(i);
    } else {
        for (char c : letters) {
            if (c == ' ') continue;
            // An S anywhere starts the vector sequence instead, and any axis letters are dropped.
            if (c == 'S' || c == 's') return begin_vector();
            const int i = axis_index(c);
            if (i < 0) return fail(kErrBadAxis);
            chosen.push_back(i);
        }
    }
    // All chosen axes are checked before any starts, so a failure leaves every axis as it was.
    for (int i : chosen) {
        const Axis& a = axes_[i];
        if (a.moving()) return fail(kErrWhileMoving);
        if (!a.motor_on) return fail(kErrMotorOff);
        if ((a.target > a.position && a.forward_limit) || (a.target < a.position && a.reverse_limit))
            return fail(kErrLimitSwitch);
    }
    for (int i : chosen) {
        Axis& a = axes_[i];
        // An axis that is already at its target gets the at-target code without moving.
        if (a.target == a.position) {
            a.stop_code = kStopAtTarget;
            continue;
        }
        a.direction = a.target > a.position ? 1 : -1;
        a.mode = Axis::Mode::point;
        a.speed = 0;
        a.stop_code = kStopRunning;
    }
    return ":";
}

}  // namespace galil_sim
