! Two OpenMP threads, each on a file of its own and each failing in its own
! way, read back only their own failure through hevalue, although the other
! thread's calls (each of which clears the caller's error stack on entry)
! ran between the failure and the reading.  Barriers fix the order: thread 0
! fails, then thread 1 succeeds once and fails, then both read.
program error_threads
  use fbridge_api
  use omp_lib, only: omp_get_thread_num
  implicit none
  character(len=256) :: dir
  integer :: codes(2, 0:1), me, sd

  call get_command_argument(1, dir)
  sd = sfstart(trim(dir) // '/own.nqx', 4)
  if (sd == -1) stop 1
  codes = -1
  !$omp parallel num_threads(2) private(me)
  me = omp_get_thread_num()
  if (me == 0) then
    if (sfstart(trim(dir) // '/absent/f.nqx', 1) /= -1) codes(1, me) = -2
  end if
  !$omp barrier
  if (me == 1) then
    if (sfn2index(sd, 'pressure') /= -1) codes(1, me) = -2
  end if
  !$omp barrier
  if (codes(1, me) /= -2) then
    codes(1, me) = hevalue(1)
    codes(2, me) = hevalue(2)
  end if
  !$omp end parallel

  ! 59: a stub failed; below it the library's reason: 1, no such file for
  ! thread 0, and 49, no such dataset for thread 1.
  if (any(codes(:, 0) /= (/ 59, 1 /))) then
    print *, 'thread 0 read', codes(:, 0)
    stop 2
  end if
  if (any(codes(:, 1) /= (/ 59, 49 /))) then
    print *, 'thread 1 read', codes(:, 1)
    stop 3
  end if
  if (sdend(sd) /= 0) stop 4
end program error_threads
