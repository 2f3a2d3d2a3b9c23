! Writes a 512 MiB REAL*4 array (8192 x 16384) through SFWCHNK in chunks of
! 1024 x 1024 values (4 MiB), raw or with deflate level 1, and prints the
! time spent in the writes: write_chunks FILE COMP (0 raw, 4 deflate).
program write_chunks
  use fbridge_api
  implicit none
  integer, parameter :: nx = 8192, ny = 16384, cx = 1024, cy = 1024
  character(len=256) :: path, comp_text
  integer :: sd, sds, comp, dims(2), chunk(2), prm(5), origin(2), i, j, ci, cj
  real, allocatable :: block(:, :)
  integer(8) :: t0, t1, rate, spent

  call get_command_argument(1, path)
  call get_command_argument(2, comp_text)
  read (comp_text, *) comp
  allocate(block(cx, cy))
  spent = 0
  call system_clock(t0, rate)
  sd = sfstart(trim(path), 4)
  dims = (/ nx, ny /)
  sds = sfcreate(sd, 'field', 5, 2, dims)
  chunk = (/ cx, cy /)
  prm = 0
  prm(1) = 1
  if (sfschnk(sds, chunk, comp, prm) /= 0) stop 1
  do cj = 0, ny / cy - 1
    do ci = 0, nx / cx - 1
      do j = 1, cy
        do i = 1, cx
          block(i, j) = sin(real(ci * cx + i) * 0.001) * cos(real(cj * cy + j) * 0.001) + &
                        real(mod((ci * cx + i) * 7919 + (cj * cy + j) * 104729, 1000)) * 1.0e-6
        end do
      end do
      origin = (/ ci, cj /)
      call system_clock(t1)
      spent = spent - t1
      if (sfwchnk(sds, origin, block) /= 0) stop 2
      call system_clock(t1)
      spent = spent + t1
    end do
  end do
  if (sdendaccess(sds) /= 0) stop 3
  if (sdend(sd) /= 0) stop 3
  call system_clock(t1)
  print '(a, f8.3, a)', 'fortran: writes ', real(spent) / real(rate), ' s'
end program write_chunks
