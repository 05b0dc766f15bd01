// Continua of solutions and the wrist locks of the closed forms, in one
// include: the free-joint flags and sliding along self-motions (continuum/),
// and the wrist-lock searches beside their families (solvers/).
#pragma once

#include "vemo_cpp/continuum/free_flags.hpp"
#include "vemo_cpp/continuum/slide.hpp"
#include "vemo_cpp/solvers/spherical_wrist_lock.hpp"
#include "vemo_cpp/solvers/three_parallel_lock.hpp"
#include "vemo_cpp/solvers/wrist_lock.hpp"
